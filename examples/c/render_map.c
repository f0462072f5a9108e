/* Renders a terrain map with libterragram's C interface and writes the PNG
 * to standard output:
 *
 *   render_map PALETTE SPIRAL XMIN YMIN WIDTH SIZE > map.png
 *
 * PALETTE is 0..15, SPIRAL "log" or "lin". The file is byte for byte what
 * `terragram "mPALETTE map.png XMIN YMIN WIDTH SIZE"` writes ("mPALETTEa"
 * for the linear spiral). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <terragram/terragram.h>

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s PALETTE log|lin XMIN YMIN WIDTH SIZE > map.png\n", argv[0]);
    return 2;
  }
  const int palette = atoi(argv[1]);
  const int spiral =
      strcmp(argv[2], "lin") == 0 ? TERRAGRAM_SPIRAL_LINEAR : TERRAGRAM_SPIRAL_LOGARITHMIC;
  terragram_window window;
  window.xmin = strtof(argv[3], NULL);
  window.ymin = strtof(argv[4], NULL);
  window.width = strtof(argv[5], NULL);
  window.size = strtoull(argv[6], NULL, 10);

  /* A buffer of the bound's size holds any PNG of this size. */
  size_t size = terragram_png_bound(window.size);
  unsigned char* png = malloc(size > 0 ? size : 1);
  if (png == NULL) return 1;
  terragram_status status = terragram_render_png(&window, spiral, palette, 0, png, size, &size);
  if (status != TERRAGRAM_OK) {
    fprintf(stderr, "render_map: %s\n", terragram_last_error());
    free(png);
    return 1;
  }
  const int ok = fwrite(png, 1, size, stdout) == size && fflush(stdout) == 0;
  free(png);
  return ok ? 0 : 1;
}

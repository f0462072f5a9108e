// Writes a region's heights or indices, straight from the library's C++
// interface, to standard output as raw native-endian bytes (float32 or
// uint8, row-major), for the Python tests to compare the module with.
//
//   engine_dump heights|indices XMIN YMIN WIDTH SIZE ROW COL ROWS COLS log|linear THREADS
#include <terragram/terragram.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr,
                 "usage: engine_dump heights|indices XMIN YMIN WIDTH SIZE ROW COL ROWS COLS "
                 "log|linear THREADS\n");
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const terragram::Window window{std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr),
                                   std::strtof(argv[4], nullptr),
                                   std::strtoull(argv[5], nullptr, 10)};
    const terragram::Region region{
        std::strtoull(argv[6], nullptr, 10), std::strtoull(argv[7], nullptr, 10),
        std::strtoull(argv[8], nullptr, 10), std::strtoull(argv[9], nullptr, 10)};
    const terragram::SpiralKind spiral = std::string(argv[10]) == "linear"
                                             ? terragram::SpiralKind::Linear
                                             : terragram::SpiralKind::Logarithmic;
    terragram::RenderOptions options;
    options.threads = static_cast<unsigned>(std::strtoul(argv[11], nullptr, 10));
    const std::size_t cells = region.rows * region.cols;
    if (kind == "heights") {
      std::vector<float> out(cells);
      terragram::renderHeights(window, region, spiral, out.data(), options);
      std::fwrite(out.data(), sizeof(float), cells, stdout);
    } else if (kind == "indices") {
      std::vector<std::uint8_t> out(cells);
      terragram::renderIndices(window, region, spiral, out.data(), options);
      std::fwrite(out.data(), 1, cells, stdout);
    } else {
      std::fprintf(stderr, "engine_dump: unknown kind %s\n", argv[1]);
      return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_dump: %s\n", e.what());
    return 1;
  }
}

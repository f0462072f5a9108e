// Renders a terrain map with libterragram's C++ interface: the shaped
// heights of the window's middle row, then the whole map as a PNG file.
//
//   terrain PALETTE log|lin XMIN YMIN WIDTH SIZE OUT.png
//
// The file is byte for byte what `terragram "mPALETTE OUT.png XMIN YMIN
// WIDTH SIZE"` writes ("mPALETTEa" for the linear spiral).
#include <terragram/terragram.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: " << argv[0] << " PALETTE log|lin XMIN YMIN WIDTH SIZE OUT.png\n";
    return 2;
  }
  try {
    const int palette = std::stoi(argv[1]);
    const auto spiral = std::string(argv[2]) == "lin" ? terragram::SpiralKind::Linear
                                                      : terragram::SpiralKind::Logarithmic;
    terragram::Window window;
    window.xmin = std::stof(argv[3]);
    window.ymin = std::stof(argv[4]);
    window.width = std::stof(argv[5]);
    window.size = std::stoull(argv[6]);

    // One row of the window: the same samples as that row of the whole map.
    const terragram::Region middle{window.size / 2, 0, 1, window.size};
    std::vector<float> heights(window.size);
    terragram::renderHeights(window, middle, spiral, heights.data());
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    std::cout << "middle row: heights " << *low << " to " << *high << ", palette indices "
              << int{terragram::quantiseHeight(*low)} << " to "
              << int{terragram::quantiseHeight(*high)} << '\n';

    terragram::writePng(argv[7], window, spiral, palette);
  } catch (const std::exception& e) {
    std::cerr << "terrain: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

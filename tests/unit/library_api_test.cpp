// The library's C and C++ interfaces: what they render is the engine's
// render, and bad input is an error code and a message (C) or a
// std::invalid_argument naming the argument (C++), never a crash.
#include <terragram/terragram.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <terragram/terragram.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/scratch_dir.h"

namespace terragram {
namespace {

// Calls the C functions and their C++ counterparts with bad and good input and checks what comes
// back. The error tests are tables: each row holds a lambda making one call, with the failure
// expected from it, and a loop runs the rows in turn. The agreement test gives one window to both
// interfaces and compares heights, indices and PNG bytes. The last C error message is state kept
// between calls on a thread, so it has to be read before the next call. File tests write under a
// scratch directory, and the memory limit is set in a forked child.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Reads the file in binary, so PNG bytes arrive unchanged. A file that cannot be opened gives an
// empty string instead of an exception, and the comparison in the caller then fails.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lambdas capture the windows, regions and buffers by reference, so these are declared before
// the table and must outlive it.
TEST(CApi, BadInputIsAStatusAndAMessage) {
  // 16 x 16 samples make 256 cells, so the buffer rows below that pass 255 are exactly one element
  // short.
  const terragram_window good{-100.0f, 20.0f, 300.0f, 16};
  const terragram_window zero{0.0f, 0.0f, 10.0f, 0};
  // One more than 65535, the largest size the PNG calls take. Only PNG rows use it.
  const terragram_window huge{0.0f, 0.0f, 10.0f, 65536};
  const terragram_window nanX{kNaN, 0.0f, 10.0f, 8};
  const terragram_window infY{0.0f, -kInf, 10.0f, 8};
  const terragram_window infWidth{0.0f, 0.0f, kInf, 8};
  // Finite corners and width whose far edges overflow single precision.
  const terragram_window farX{3e38f, 0.0f, 3e38f, 8};
  const terragram_window farY{0.0f, 3e38f, 3e38f, 8};
  // The far edge is -3e38 + -3e38 = -6e38, past the lowest finite float of about -3.4e38. A
  // negative width by itself is not what is refused here.
  const terragram_window farNegative{-3e38f, -3e38f, -3e38f, 8};
  // Rows 10 to 16 of a window whose last row is 15: the start is inside and only the end is out,
  // by one row.
  const terragram_region outside{10, 0, 7, 4};
  // The column start plus 2 wraps around 64 bits to 1, which a plain check of start + count
  // against 16 would accept.
  const terragram_region farOutside{0, std::numeric_limits<std::uint64_t>::max(), 1, 2};
  const terragram_region empty{0, 0, 0, 4};
  std::vector<std::uint8_t> bytes(1 << 16);
  std::vector<float> floats(256);
  std::size_t size = 0;
  const e2e::ScratchDir dir;
  // The parent folders do not exist, so a write with good arguments fails with an I/O error. Rows
  // that pair this path with a bad window or thread count expect the argument error instead, which
  // shows that arguments are checked before the file is opened.
  const std::string missing = dir.path("no/such/dir/map.png");

  const struct {
    const char* what;
    std::function<terragram_status()> call;
    terragram_status status;
    // Only a prefix, because the rest may hold values or the system's wording. The I/O row points
    // into the string missing, which must therefore stay alive and unchanged while the table is
    // used.
    const char* message;  // how the message starts
  } table[] = {
      {"null window", [&] { return terragram_render_indices(nullptr, nullptr, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_NULL_POINTER, "window"},
      {"null out", [&] { return terragram_render_indices(&good, nullptr, 0, 1, nullptr, 256); },
       TERRAGRAM_ERROR_NULL_POINTER, "out"},
      {"null heights", [&] { return terragram_render_heights(&good, nullptr, 0, 1, nullptr, 256); },
       TERRAGRAM_ERROR_NULL_POINTER, "out"},
      {"null size out", [&] { return terragram_render_png(&good, 0, 1, 1, bytes.data(), bytes.size(), nullptr); },
       TERRAGRAM_ERROR_NULL_POINTER, "out_size"},
      {"null png out", [&] { return terragram_render_png(&good, 0, 1, 1, nullptr, 100, &size); },
       TERRAGRAM_ERROR_NULL_POINTER, "out"},
      {"null path", [&] { return terragram_write_png(&good, 0, 1, 1, nullptr); },
       TERRAGRAM_ERROR_NULL_POINTER, "path"},
      {"null palette out", [&] { return terragram_palette(1, nullptr, 768); },
       TERRAGRAM_ERROR_NULL_POINTER, "out"},
      {"size 0", [&] { return terragram_render_indices(&zero, nullptr, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.size"},
      {"size 0 png", [&] { return terragram_render_png(&zero, 0, 1, 1, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.size"},
      {"PNG over 65535", [&] { return terragram_render_png(&huge, 0, 1, 1, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.size"},
      {"file over 65535", [&] { return terragram_write_png(&huge, 0, 1, 1, missing.c_str()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.size"},
      {"xmin NaN", [&] { return terragram_render_heights(&nanX, nullptr, 0, 1, floats.data(), floats.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.xmin"},
      {"ymin -inf", [&] { return terragram_render_indices(&infY, nullptr, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.ymin"},
      {"width inf", [&] { return terragram_render_png(&infWidth, 0, 1, 1, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.width"},
      {"region outside", [&] { return terragram_render_indices(&good, &outside, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "region.row"},
      {"region wraps", [&] { return terragram_render_heights(&good, &farOutside, 0, 1, floats.data(), floats.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "region.col"},
      {"region empty", [&] { return terragram_render_indices(&good, &empty, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "region.rows"},
      {"palette -1", [&] { return terragram_render_png(&good, 0, -1, 1, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "palette"},
      {"palette 16", [&] { return terragram_palette(16, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "palette"},
      {"spiral 2", [&] { return terragram_render_indices(&good, nullptr, 2, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "spiral"},
      {"indices buffer", [&] { return terragram_render_indices(&good, nullptr, 0, 1, bytes.data(), 255); },
       TERRAGRAM_ERROR_BUFFER_TOO_SMALL, "out"},
      {"heights buffer", [&] { return terragram_render_heights(&good, nullptr, 0, 1, floats.data(), 255); },
       TERRAGRAM_ERROR_BUFFER_TOO_SMALL, "out"},
      {"PNG buffer", [&] { return terragram_render_png(&good, 0, 1, 1, bytes.data(), 100, &size); },
       TERRAGRAM_ERROR_BUFFER_TOO_SMALL, "out"},
      {"palette buffer", [&] { return terragram_palette(1, bytes.data(), 767); },
       TERRAGRAM_ERROR_BUFFER_TOO_SMALL, "out"},
      {"unwritable file", [&] { return terragram_write_png(&good, 0, 1, 1, missing.c_str()); },
       TERRAGRAM_ERROR_IO, missing.c_str()},
      {"far x edge", [&] { return terragram_render_indices(&farX, nullptr, 0, 1, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.width: the far edge"},
      {"far y edge", [&] { return terragram_render_heights(&farY, nullptr, 0, 1, floats.data(), floats.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.width: the far edge"},
      {"far edge PNG", [&] { return terragram_render_png(&farNegative, 0, 1, 1, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.width: the far edge"},
      {"far edge file", [&] { return terragram_write_png(&farX, 0, 1, 1, missing.c_str()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "window.width: the far edge"},
      {"100000 threads", [&] { return terragram_render_indices(&good, nullptr, 0, 100000, bytes.data(), bytes.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "threads: at most 256, got 100000"},
      {"257 threads", [&] { return terragram_render_heights(&good, nullptr, 0, TERRAGRAM_MAX_THREADS + 1, floats.data(), floats.size()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "threads: at most 256"},
      {"threads PNG", [&] { return terragram_render_png(&good, 0, 1, 1u << 31, bytes.data(), bytes.size(), &size); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "threads"},
      {"threads file", [&] { return terragram_write_png(&good, 0, 1, 1000000000u, missing.c_str()); },
       TERRAGRAM_ERROR_INVALID_ARGUMENT, "threads"},
  };
  for (const auto& row : table) {
    // The call has to come before the message is read, and no other library call may stand between
    // the two, or the text would belong to that call.
    EXPECT_EQ(row.call(), row.status) << row.what;
    const std::string message = terragram_last_error();
    // rfind with start 0 can match only at the beginning, so a result of 0 means the message
    // starts with the expected text and anything else fails.
    EXPECT_EQ(message.rfind(row.message, 0), 0u) << row.what << ": " << message;
  }
  // A call that succeeds clears the message.
  EXPECT_EQ(terragram_palette(1, bytes.data(), bytes.size()), TERRAGRAM_OK);
  EXPECT_STREQ(terragram_last_error(), "");
}

// Threads the system will not start: a child whose address space cannot
// take many more thread stacks asks for the most threads a call takes, on
// a region of enough bands for all of them. The status is its own, not an
// I/O error, and the message says how many threads and why.
TEST(CApi, ThreadsTheSystemWillNotStartHaveTheirOwnStatus) {
  // The address space limit applies to the whole process and would starve the tests that follow,
  // so it is set in a child that is then thrown away.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each path through the child ends in _exit, which skips the exit handlers and stream buffers
  // inherited from the parent. A gtest assertion here would be lost with the child, so results
  // travel as exit codes.
  if (pid == 0) {
    const terragram_window window{-2000.0f, -2000.0f, 4000.0f, 8192};
    const terragram_region region{0, 0, 8192, 16};  // 256 bands of 32 rows
    // Allocated before the limit is lowered, so the 131072 bytes already count in the VmSize read
    // below and do not use up the room left for stacks.
    std::vector<std::uint8_t> out(8192 * 16);
    std::ifstream status("/proc/self/status");
    unsigned long vmKb = 0;
    for (std::string line; std::getline(status, line);) {
      // substr(7) drops the label "VmSize:"; stoul then skips the blanks and stops before the
      // unit. If the line is never found, vmKb stays 0 and the child exits with 20.
      if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoul(line.substr(7));
    }
    // Room for a few 8 MiB thread stacks, not for 256.
    const rlim_t limit = (vmKb + 64 * 1024) * 1024;
    // The soft and the hard limit are both set. 64 MiB above the present size holds at most 8
    // stacks of 8 MiB, where 256 would take 2 GiB.
    const rlimit as{limit, limit};
    if (vmKb == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(20);
    const terragram_status result =
        terragram_render_indices(&window, &region, 0, TERRAGRAM_MAX_THREADS, out.data(), out.size());
    const std::string message = terragram_last_error();
    // Adding 30 keeps an unexpected status apart from the codes 20 and 21, and still lets it be
    // read back: TERRAGRAM_OK or another error shows up as 30 plus its value.
    if (result != TERRAGRAM_ERROR_THREADS) ::_exit(30 + result);
    ::_exit(message == "threads: cannot start 256 threads: Resource temporarily unavailable" ? 0 : 21);
  }
  int status = 0;
  // Waits for this child only, which also reaps it so that no zombie is left behind.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit. A child ended by a signal, for example
  // by abort after an uncaught exception, stops the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 30 + a status: another status than TERRAGRAM_ERROR_THREADS (7);
  // 21: the message; 20: the limit could not be set.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CApi, TheLastErrorIsPerThread) {
  const terragram_window zero{0.0f, 0.0f, 10.0f, 0};
  std::uint8_t out[768];
  // Leaves a palette message on the main thread, to be looked at again after another thread has
  // failed in a different way.
  ASSERT_EQ(terragram_palette(99, out, sizeof out), TERRAGRAM_ERROR_INVALID_ARGUMENT);
  std::string other;
  // The join comes before the checks below, so reading the string other afterwards is not a race
  // with the thread that fills it.
  std::thread([&] {
    EXPECT_EQ(terragram_render_indices(&zero, nullptr, 0, 1, out, sizeof out),
              TERRAGRAM_ERROR_INVALID_ARGUMENT);
    // Copied while the thread is still running, so the check does not depend on its message
    // outliving it.
    other = terragram_last_error();
  }).join();
  EXPECT_EQ(std::string(terragram_last_error()).rfind("palette", 0), 0u);
  EXPECT_EQ(other.rfind("window.size", 0), 0u);
}

TEST(CApi, RendersWhatTheCppInterfaceRenders) {
  // The region below covers rows 3 to 43 and columns 5 to 94 of the 97, so it touches no border
  // and an offset lost in either interface would show.
  const terragram_window cw{-2000.0f, 1500.5f, 4000.0f, 97};
  const Window w{cw.xmin, cw.ymin, cw.width, cw.size};
  const terragram_region cr{3, 5, 41, 90};
  const Region r{3, 5, 41, 90};
  std::vector<std::uint8_t> cIndices(41 * 90), indices(41 * 90);
  std::vector<float> cHeights(41 * 90), heights(41 * 90);
  // The C calls use 2 and 3 threads and the C++ calls the default options, so equal results also
  // show that the thread count does not change the output.
  ASSERT_EQ(terragram_render_indices(&cw, &cr, TERRAGRAM_SPIRAL_LINEAR, 2, cIndices.data(),
                                     cIndices.size()),
            TERRAGRAM_OK);
  ASSERT_EQ(terragram_render_heights(&cw, &cr, TERRAGRAM_SPIRAL_LINEAR, 3, cHeights.data(),
                                     cHeights.size()),
            TERRAGRAM_OK);
  renderIndices(w, r, SpiralKind::Linear, indices.data());
  renderHeights(w, r, SpiralKind::Linear, heights.data());
  EXPECT_EQ(cIndices, indices);
  // memcmp compares bits. With == a 0.0 would equal a -0.0, and a NaN would differ from itself.
  EXPECT_EQ(0, std::memcmp(cHeights.data(), heights.data(), heights.size() * sizeof(float)));
  // Ties the two renders together: quantising a height must give the index rendered for the same
  // cell.
  for (std::size_t i = 0; i < heights.size(); ++i) {
    ASSERT_EQ(cIndices[i], terragram_quantise(cHeights[i])) << i;
  }

  // The PNG: learn its size, render into a buffer of exactly that size, and
  // find the same bytes in the file and in the C++ interface's buffer.
  std::size_t size = 0;
  // A null buffer with capacity 0 is a question about the size: the status is still
  // BUFFER_TOO_SMALL, but size is filled in. With a non-zero capacity the same null is a
  // NULL_POINTER error, as in the table above.
  ASSERT_EQ(terragram_render_png(&cw, 0, 3, 1, nullptr, 0, &size),
            TERRAGRAM_ERROR_BUFFER_TOO_SMALL);
  EXPECT_LE(size, terragram_png_bound(cw.size));
  std::vector<std::uint8_t> png(size);
  std::size_t written = 0;
  // Asked for with 1 thread and rendered with 2, so the encoded size must not depend on the thread
  // count either.
  ASSERT_EQ(terragram_render_png(&cw, 0, 3, 2, png.data(), png.size(), &written), TERRAGRAM_OK);
  EXPECT_EQ(written, size);
  EXPECT_EQ(png, renderPng(w, SpiralKind::Logarithmic, 3));
  const e2e::ScratchDir dir;
  const std::string file = dir.path("map.png");
  // A thread count of 0 is accepted here, and the file must still match the buffer byte for byte.
  ASSERT_EQ(terragram_write_png(&cw, 0, 3, 0, file.c_str()), TERRAGRAM_OK);
  EXPECT_EQ(readFile(file), std::string(png.begin(), png.end()));

  std::uint8_t colours[768];
  ASSERT_EQ(terragram_palette(1, colours, sizeof colours), TERRAGRAM_OK);
  EXPECT_EQ(colours[3 * 131 + 2], 201);  // Natural's last water colour is (0, 131, 201)
  EXPECT_EQ(std::string(terragram_version()).rfind("0.", 0), 0u);
}

TEST(CApi, PngBound) {
  EXPECT_EQ(terragram_png_bound(0), 0u);
  EXPECT_EQ(terragram_png_bound(65536), 0u);
  for (std::uint64_t n : {1u, 7u, 300u}) {
    const terragram_window w{-50.0f, -50.0f, 100.0f, n};
    std::size_t size = 0;
    // The status is ignored on purpose, since this size query is expected to report a buffer that
    // is too small.
    terragram_render_png(&w, 0, 15, 1, nullptr, 0, &size);
    // Without this check, a call that left size at 0 would pass the bound below.
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, terragram_png_bound(n)) << n;
  }
}

TEST(CppApi, BadArgumentsNameTheArgument) {
  const Window good{0.0f, 0.0f, 10.0f, 8};
  // Room for a single cell. The row with a region of 9 rows passes it too, so that region has to
  // be refused before anything is written.
  std::uint8_t one = 0;
  const struct {
    std::function<void()> call;
    const char* name;
  } table[] = {
      {[&] { renderPng(Window{0.0f, 0.0f, 10.0f, 65536}, SpiralKind::Linear, 1); }, "window.size"},
      {[&] { renderPng(Window{0.0f, 0.0f, 10.0f, 0}, SpiralKind::Linear, 1); }, "window.size"},
      {[&] { renderPng(good, SpiralKind::Linear, 16); }, "palette"},
      {[&] { writePng("", good, SpiralKind::Linear, 1); }, "path"},
      {[&] { paletteColours(-1); }, "palette"},
      {[&] { renderIndices(good, Region{0, 0, 9, 1}, SpiralKind::Linear, &one); }, "region.row"},
      {[&] { renderHeights(good, Region{0, 0, 1, 1}, SpiralKind::Linear, nullptr); }, "out"},
      {[&] { renderIndices(Window{0.0f, kInf, 1.0f, 8}, Region{0, 0, 1, 1}, SpiralKind::Linear, &one); },
       "window.ymin"},
      // A NUL would end the name the system sees: "a" instead of "a\0b.png".
      {[&] { writePng(std::string("a\0b.png", 7), good, SpiralKind::Linear, 1); }, "path"},
      {[&] { renderPng(Window{3e38f, 0.0f, 3e38f, 8}, SpiralKind::Linear, 1); }, "window.width"},
      {[&] { renderIndices(good, Region{0, 0, 1, 1}, SpiralKind::Linear, &one, RenderOptions{100000}); },
       "threads"},
  };
  for (const auto& row : table) {
    try {
      row.call();
      // Reached only when the call returns normally. ADD_FAILURE does not throw, so the remaining
      // rows still run; an exception of another type leaves the loop and fails the test.
      ADD_FAILURE() << "no error for " << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.name, 0), 0u) << e.what();
    }
  }
}

// A file that cannot be written is a FileError (a std::system_error) with
// the path as given and the system's reason, and leaves nothing behind.
TEST(CppApi, FileErrorsCarryThePathAndTheReason) {
  const e2e::ScratchDir dir;
  // A plain file used as a parent folder gives ENOTDIR, while the folder made next is itself the
  // target and gives EISDIR.
  dir.write("plain-file", "x");
  std::filesystem::create_directory(dir.path("a-folder"));
  const Window window{0.0f, 0.0f, 10.0f, 8};
  const struct {
    std::string path;
    int error;
  } table[] = {
      {dir.path("no-such-folder/map.png"), ENOENT},
      {dir.path("plain-file/map.png"), ENOTDIR},
      {dir.path("a-folder"), EISDIR},
  };
  // Taken after the fixtures are made, so whatever differs later, such as a partial or temporary
  // file, was left by a failed write.
  const std::set<std::string> before = dir.entries();
  for (const auto& row : table) {
    try {
      writePng(row.path, window, SpiralKind::Logarithmic, 1);
      ADD_FAILURE() << "no error for " << row.path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), row.path);
      // Error codes are equal only if value and category both match, so an errno value reported
      // under another category fails.
      EXPECT_EQ(e.code(), std::error_code(row.error, std::generic_category())) << e.what();
      EXPECT_EQ(std::string(e.what()), row.path + ": " + std::strerror(row.error));
    }
    EXPECT_EQ(dir.entries(), before) << row.path;
  }
  // Callers that know only the standard library catch it as std::system_error.
  EXPECT_THROW(writePng(table[0].path, window, SpiralKind::Logarithmic, 1), std::system_error);
}

// The observer's contract: rows of this call, at least one at a time, in
// order on the calling thread, summing to the region's rows (to the
// window's size for a PNG); an observer that throws stops the render.
TEST(CppApi, ObserverSeesEachRowOfTheCallOnce) {
  struct Rows final : RenderObserver {
    // Set when the object is built, so a Rows must be created on the thread that starts the
    // render.
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> calls;
    bool otherThread = false;
    // 0 means never throw. Otherwise it is the number of the call that throws, counted from 1.
    std::uint64_t throwAfter = 0;
    void rowsDone(std::uint64_t rows) override {
      if (std::this_thread::get_id() != caller) otherThread = true;
      // Recorded before the throw, so the call that throws is counted as well.
      calls.push_back(rows);
      if (throwAfter != 0 && calls.size() == throwAfter) throw std::runtime_error("enough");
    }
    std::uint64_t sum() const {
      std::uint64_t total = 0;
      for (const std::uint64_t n : calls) total += n;
      return total;
    }
  };
  const Window window{-300.0f, 20.0f, 500.0f, 700};
  const Region region{123, 40, 301, 17};
  std::vector<float> heights(region.rows * region.cols);
  Rows rows;
  RenderOptions options;
  options.threads = 2;
  // The options hold only a pointer, so the observer must live until the render returns. Two
  // threads are requested to give the thread check something to catch.
  options.observer = &rows;
  renderHeights(window, region, SpiralKind::Linear, heights.data(), options);
  EXPECT_EQ(rows.sum(), region.rows);
  EXPECT_FALSE(rows.otherThread);
  for (const std::uint64_t n : rows.calls) EXPECT_GE(n, 1u);

  // A new observer, because the old one would add its 301 rows to the 700 expected here. The
  // options are reused and keep their 2 threads.
  Rows png;
  options.observer = &png;
  renderPng(window, SpiralKind::Linear, 1, options);
  EXPECT_EQ(png.sum(), window.size);
  EXPECT_FALSE(png.otherThread);
  // The stopping check below relies on this: if the render made a single call, one call before the
  // exception would not show that it was cut short.
  ASSERT_GE(png.calls.size(), 2u);

  Rows stopping;
  stopping.throwAfter = 1;
  options.observer = &stopping;
  EXPECT_THROW(renderPng(window, SpiralKind::Linear, 1, options), std::runtime_error);
  EXPECT_EQ(stopping.calls.size(), 1u);
}

TEST(CppApi, CancelledBeforeTheStart) {
  std::atomic<bool> cancel{true};
  RenderOptions options;
  // The render reads the flag through this pointer, so the flag must outlive the call. It is
  // already true here, which makes the outcome independent of timing.
  options.cancel = &cancel;
  std::vector<std::uint8_t> out(64 * 64);
  EXPECT_THROW(renderIndices(Window{0.0f, 0.0f, 10.0f, 64}, Region{0, 0, 64, 64},
                             SpiralKind::Linear, out.data(), options),
               Cancelled);
}

}  // namespace
}  // namespace terragram

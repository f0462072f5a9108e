// The compiled half of the Python package: thin calls into the library's
// C++ interface. Argument checking that names Python arguments lives in
// terragram/__init__.py; whatever reaches the library is checked there
// again, and its std::invalid_argument arrives in Python as ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <terragram/terragram.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

terragram::SpiralKind spiralOf(bool linear) {
  return linear ? terragram::SpiralKind::Linear : terragram::SpiralKind::Logarithmic;
}

// Lets Ctrl-C stop a render. The render runs with the GIL released; after
// each band of rows the engine calls rowsDone on the rendering thread, which
// takes the GIL for a moment and runs any pending signal handlers. A handler
// that raises (SIGINT's raises KeyboardInterrupt) sets the cancel flag, the
// engine stops before its next band, and the call re-raises the handler's
// exception. Only the main thread runs Python's signal handlers, so renders
// on other threads skip the check and never wait for the GIL mid-render.
class SignalWatch final : public terragram::RenderObserver {
 public:
  explicit SignalWatch(bool mainThread) : mainThread_(mainThread) {}
  ~SignalWatch() override {
    if (pending_) {
      py::gil_scoped_acquire gil;
      pending_.reset();
    }
  }

  void rowsDone(std::uint64_t) override {
    if (!mainThread_ || cancel_.load()) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      pending_.emplace();  // takes the raised exception out of the interpreter
      cancel_.store(true);
    }
  }

  const std::atomic<bool>* flag() const { return &cancel_; }

  // With the GIL held: the exception a signal handler raised, if any.
  void rethrow() {
    if (pending_) {
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      throw error;
    }
  }

 private:
  bool mainThread_;
  std::atomic<bool> cancel_{false};
  std::optional<py::error_already_set> pending_;
};

// Runs call(options) with the GIL released, stoppable by Ctrl-C on the main
// thread; re-raises what a signal handler raised.
template <typename Call>
void runWatched(unsigned threads, bool mainThread, Call call) {
  SignalWatch watch(mainThread);
  terragram::RenderOptions options;
  options.threads = threads;
  options.cancel = watch.flag();
  options.observer = &watch;
  try {
    py::gil_scoped_release released;
    call(options);
  } catch (const terragram::Cancelled&) {
    watch.rethrow();
    throw;  // not reached: only the watch cancels
  }
  // A signal that came with the last band: raise it now, as Python would.
  watch.rethrow();
}

template <typename T>
using RenderFunction = void (*)(const terragram::Window&, const terragram::Region&,
                                terragram::SpiralKind, T*, const terragram::RenderOptions&);

template <typename T>
py::array_t<T> renderRegion(RenderFunction<T> render, float xmin, float ymin, float width,
                            std::uint64_t size, std::uint64_t row, std::uint64_t col,
                            std::uint64_t rows, std::uint64_t cols, bool linear,
                            unsigned threads, bool mainThread) {
  const terragram::Window window{xmin, ymin, width, size};
  const terragram::Region region{row, col, rows, cols};
  py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  T* data = out.mutable_data();
  runWatched(threads, mainThread, [&](const terragram::RenderOptions& options) {
    render(window, region, spiralOf(linear), data, options);
  });
  return out;
}

// render_heights / render_indices: the region of a window into a new array.
template <typename T>
void defineRender(py::module_& m, const char* name, RenderFunction<T> render) {
  m.def(
      name,
      [render](float xmin, float ymin, float width, std::uint64_t size, std::uint64_t row,
               std::uint64_t col, std::uint64_t rows, std::uint64_t cols, bool linear,
               unsigned threads, bool mainThread) {
        return renderRegion<T>(render, xmin, ymin, width, size, row, col, rows, cols, linear,
                               threads, mainThread);
      },
      py::arg("xmin"), py::arg("ymin"), py::arg("width"), py::arg("size"), py::arg("row"),
      py::arg("col"), py::arg("rows"), py::arg("cols"), py::arg("linear"), py::arg("threads"),
      py::arg("main_thread"));
}

}  // namespace

PYBIND11_MODULE(_terragram, m) {
  m.doc() = "The terragram engine, called by the terragram package.";
  m.attr("version") = terragram_version();
  m.attr("max_png_size") = static_cast<std::uint64_t>(terragram::kMaxPngSamples);
  m.attr("palette_count") = TERRAGRAM_PALETTE_COUNT;
  m.attr("max_threads") = terragram::kMaxThreads;

  // Threads the system would not start: RuntimeError, as Python's own
  // threading module raises, with the count and the system's reason.
  // A file that cannot be written: OSError(errno, reason, path), which
  // Python turns into its subclass (FileNotFoundError, PermissionError,
  // IsADirectoryError...), as open() raises.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const terragram::ThreadsNotStarted& e) {
      const std::string message = "threads: cannot start " + std::to_string(e.requested()) +
                                  " threads: " + e.code().message();
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
    } catch (const terragram::FileError& e) {
      const std::string reason = e.code().message();
      PyObject* path = PyUnicode_DecodeFSDefaultAndSize(e.path().data(),
                                                        static_cast<Py_ssize_t>(e.path().size()));
      if (path == nullptr) return;  // the decoding error stands
      PyObject* error = PyObject_CallFunction(PyExc_OSError, "isO", e.code().value(),
                                              reason.c_str(), path);
      Py_DECREF(path);
      if (error == nullptr) return;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      Py_DECREF(error);
    }
  });

  defineRender<float>(m, "render_heights", &terragram::renderHeights);
  defineRender<std::uint8_t>(m, "render_indices", &terragram::renderIndices);

  m.def(
      "write_png",
      [](const std::string& path, float xmin, float ymin, float width, std::uint64_t size,
         int palette, bool linear, unsigned threads, bool mainThread) {
        const terragram::Window window{xmin, ymin, width, size};
        runWatched(threads, mainThread, [&](const terragram::RenderOptions& options) {
          terragram::writePng(path, window, spiralOf(linear), palette, options);
        });
      },
      py::arg("path"), py::arg("xmin"), py::arg("ymin"), py::arg("width"), py::arg("size"),
      py::arg("palette"), py::arg("linear"), py::arg("threads"), py::arg("main_thread"));

  m.def(
      "palette",
      [](int type) {
        const std::array<std::uint8_t, 768> colours = terragram::paletteColours(type);
        py::array_t<std::uint8_t> out({256, 3});
        std::memcpy(out.mutable_data(), colours.data(), colours.size());
        return out;
      },
      py::arg("type"));

  m.def(
      "sample_coordinates",
      [](float min, float width, std::uint64_t size, std::uint64_t first, std::uint64_t count) {
        const std::vector<float> samples =
            terragram::sampleCoordinates(min, width, size, first, count);
        py::array_t<float> out(static_cast<py::ssize_t>(count));
        std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(float));
        return out;
      },
      py::arg("min"), py::arg("width"), py::arg("size"), py::arg("first"), py::arg("count"));

  // True for the linear spiral, False for the logarithmic one, None for a
  // name no front end knows.
  m.def(
      "spiral_is_linear",
      [](std::string_view name) -> std::optional<bool> {
        const std::optional<terragram::SpiralKind> kind = terragram::spiralFromName(name);
        if (!kind) return std::nullopt;
        return *kind == terragram::SpiralKind::Linear;
      },
      py::arg("name"));

  m.def("quantise", [](float height) { return terragram::quantiseHeight(height); },
        py::arg("height"));
}

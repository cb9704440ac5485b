#include "bindings/engine.hpp"

namespace tarnvale::engine {

using namespace pybind11::literals;

py::module_ bind() { return py::module_::import("birdnet"); }

py::object load_acoustic(const py::module_& lib) { return lib.attr("load")("acoustic", "3.0", "onnx"); }

py::object load_geo(const py::module_& lib) { return lib.attr("load")("geo", "3.0", "onnx"); }

py::object predict_files(const py::object& model, const py::list& paths, const RunSettings& s,
                         const py::object& on_file_complete) {
  return model.attr("predict")(paths, "top_k"_a = py::none(), "default_confidence_threshold"_a = s.min_conf,
                               "overlap_duration_s"_a = s.overlap, "bandpass_fmin"_a = s.fmin,
                               "bandpass_fmax"_a = s.fmax, "speed"_a = s.speed, "n_workers"_a = s.workers,
                               "batch_size"_a = s.batch_size, "on_file_complete"_a = on_file_complete);
}

std::optional<py::list> unprocessed_files(const py::object& result) {
  if (!py::hasattr(result, "get_unprocessed_files")) return std::nullopt;
  py::object files = result.attr("get_unprocessed_files")();
  py::list out;
  if (files.is_none()) return out;
  for (py::handle f : files) out.append(f);
  return out;
}

py::object to_dataframe(const py::handle& res) { return res.attr("to_dataframe")(); }

py::object result_inputs(const py::handle& res) { return py::getattr(res, "inputs", py::none()); }

py::object predict_location(const py::object& geo, const py::object& lat, const py::object& lon,
                            const py::object& week, const py::object& min_confidence) {
  return geo.attr("predict")(lat, lon, "week"_a = week, "min_confidence"_a = min_confidence);
}

py::object species_labels(const py::object& model) { return model.attr("species_list"); }

py::object model_path(const py::object& model) { return model.attr("model_path"); }

}  // namespace tarnvale::engine

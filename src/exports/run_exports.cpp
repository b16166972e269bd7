#include "exports/run_exports.h"

#include <cmath>
#include <optional>
#include <system_error>

#include "exports/curves_csv.h"
#include "exports/report_pdf.h"
#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "measurements/run_folder_pass.h"
#include "metrics/score.h"
#include "metrics/theoretical_peak.h"
#include "paths/atomic_write.h"
#include "state/run_record.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingExportedNote =
    "note: result export could not finish; the data folder may lack a PDF or CSV export. The measurements "
    "themselves are complete.";

}  // namespace

std::string export_description_text(RunMode mode, std::size_t points) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["fullSweep"] = mode == RunMode::Full;
  j["generator"] = "Tarn GUI native";
  j["guiVersion"] = kGuiVersion;
  j["points"] = points;
  j["scoreAlgorithm"] = kScoreMethod;
  j["smoothing"] = false;
  return json_pretty(j, 2);
}

Status export_measurement_folder(RunMode mode, const fs::path& folder, const ExportStop& stop) {
  RunFolderPass pass;
  return export_measurement_folder(mode, folder, stop, pass);
}

Status export_measurement_folder(RunMode mode, const fs::path& folder, const ExportStop& stop, RunFolderPass& pass) {
  // The curves, and with them the raw files' point table for the CSV: the
  // raw files are read once for both (and for the run's figures after the
  // export).
  const RunFolderPass::FolderCurves& read = pass.curves(folder);
  const Result<std::vector<Curve>>& curves = read.curves;
  if (!curves) return curves.error();

  const fs::path processed = folder / kProcessedFolderName;
  std::error_code ec;
  fs::create_directories(processed, ec);
  if (ec) return error(ec.message());

  // The CSV. Without raw points an existing CSV stays as it is.
  if (!read.points.empty()) {
    auto csv = TRY(curves_csv_text(read.points, stop));
    TRY(write_file_atomically(processed / kProcessedCurvesFile, csv));
  }

  // The peak, and the score of a full run against it.
  const double peak = theoretical_peak_gbs(read_plotter_map(folder));
  std::optional<RunScore> score;
  if (mode == RunMode::Full && std::isfinite(peak) && peak > 0) score = compute_score(*curves, peak);

  // The report.
  if (stop.requested()) return error(kExportCancelledSentence);
  auto pdf =
      TRY(write_report_pdf(*curves, peak, score ? std::optional<double>(score->overall_score) : std::nullopt, stop));
  TRY(write_file_atomically(processed / kReportPdfFile, pdf));

  // The score file. One already there, whoever wrote it, is never replaced; a
  // link of that name counts as there.
  const fs::path score_file = processed / kScoreFile;
  std::error_code lookup;
  const bool score_file_exists = fs::exists(fs::symlink_status(score_file, lookup));
  if (score && !score_file_exists) {
    auto text = TRY(write_score_json(*score));
    TRY(write_file_atomically(score_file, text));
  }

  // The description.
  std::size_t points = 0;
  for (const Curve& curve : *curves) points += curve.points.size();
  return write_file_atomically(processed / kExportDescriptionFile, export_description_text(mode, points));
}

std::vector<std::string> export_run_results(RunMode mode, const fs::path& run_folder, const ExportStop& stop) {
  RunFolderPass pass;
  return export_run_results(mode, run_folder, stop, pass);
}

std::vector<std::string> export_run_results(RunMode mode, const fs::path& run_folder, const ExportStop& stop,
                                            RunFolderPass& pass) {
  std::vector<fs::path> folders = pass.measurement_folders(run_folder);
  sort_measurement_folders(folders);

  std::vector<std::string> notes;
  bool any_exported = false;
  for (const fs::path& folder : folders) {
    if (stop.cancelled()) break;
    Status done = stop.requested() ? Status(error(kExportCancelledSentence))
                                   : export_measurement_folder(mode, folder, stop, pass);
    if (done)
      any_exported = true;
    else
      notes.push_back("note: could not export " + folder.string() + ": " + done.message());
  }
  if (!any_exported && !stop.cancelled()) notes.push_back(kNothingExportedNote);
  return notes;
}

}  // namespace tarn

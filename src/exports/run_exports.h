#pragma once
// The end-of-run exports: for every measurement folder of a finished run, a
// "processed" folder with the curves CSV, the report PDF, the score file
// (full runs) and the export description, each written atomically. A folder
// that fails is left as far as it got; the export never fails the run.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "exports/export_stop.h"
#include "measurements/run_folder_pass.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kReportPdfFile = "memory_curves.pdf";
inline constexpr const char* kExportDescriptionFile = "gui-export.json";

// "gui-export.json": pretty JSON, two spaces, keys in byte order.
std::string export_description_text(RunMode mode, std::size_t points);

// One measurement folder: its curves, the "processed" folder, the CSV, the
// report, the score file and the description, in that order; the first
// failing step ends it with its sentence.
Status export_measurement_folder(RunMode mode, const std::filesystem::path& folder, const ExportStop& stop);
// The same, reading the folder's curves through the run's shared pass.
Status export_measurement_folder(RunMode mode, const std::filesystem::path& folder, const ExportStop& stop,
                                 RunFolderPass& pass);

// Every measurement folder of the run, multisequential first, then random,
// then by name. A set cancel flag ends the loop; a folder reached after the
// deadline fails with "Export cancelled.". Answers the notes for the run's
// output tail: one per failed folder, and one more when no folder was
// exported completely without a cancel.
std::vector<std::string> export_run_results(RunMode mode, const std::filesystem::path& run_folder,
                                            const ExportStop& stop);
// The same through the run's shared pass, which afterwards holds the search
// and the curves of every folder exported, for the run's figures.
std::vector<std::string> export_run_results(RunMode mode, const std::filesystem::path& run_folder,
                                            const ExportStop& stop, RunFolderPass& pass);

}  // namespace tarn

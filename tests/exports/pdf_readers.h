#pragma once
// Independent readers of written files: qpdf and poppler-utils for PDFs,
// Debian's python3 for CSV, run as separate programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/standin.h"

namespace tarn::testing {

// `qpdf --check` exits 0 and reports neither an error nor a warning.
inline ::testing::AssertionResult qpdf_accepts(const std::filesystem::path& pdf) {
  ProgramResult r = run_program("/usr/bin/qpdf", {"--check", pdf.string()});
  std::string all = r.out + r.err;
  const std::string clean = "No syntax or stream encoding errors found";
  const auto ok_line = all.find(clean);
  // The success line goes on to say that the file "may still contain errors
  // that qpdf cannot detect": only what precedes it is looked at.
  const std::string before = ok_line == std::string::npos ? all : all.substr(0, ok_line);
  if (r.exit_code != 0 || ok_line == std::string::npos || before.find("WARNING") != std::string::npos ||
      before.find("rror") != std::string::npos)
    return ::testing::AssertionFailure() << "qpdf --check " << pdf << " (exit " << r.exit_code << "):\n" << all;
  return ::testing::AssertionSuccess();
}

// The page's text as pdftotext reads it (reading order, no layout). It
// separates words by single spaces, whatever the spacing in the file.
inline std::string pdf_text(const std::filesystem::path& pdf) {
  return run_program("/usr/bin/pdftotext", {pdf.string(), "-"}).out;
}

// Renders the first page to `png_base` + ".png" with pdftoppm; true when the
// picture was made.
inline bool render_pdf(const std::filesystem::path& pdf, const std::filesystem::path& png_base, int dpi = 72) {
  ProgramResult r = run_program("/usr/bin/pdftoppm",
                                {"-png", "-singlefile", "-r", std::to_string(dpi), pdf.string(), png_base.string()});
  return r.exit_code == 0 && std::filesystem::exists(png_base.string() + ".png");
}

// The folder in the build tree where tests keep what they produced for a
// person to look at.
inline std::filesystem::path artefact_folder() {
  std::filesystem::path folder = TARN_TEST_ARTEFACTS;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace tarn::testing

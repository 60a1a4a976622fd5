// A schedule's run through the wizard's dialog on the recording test host: the package
// chosen, the terminal selected, the backup named or not, the run and its result page,
// played as a user would; and what the wizard told that user at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "schedule.h"

namespace pavo::schedule {

struct WizardVerdict {
    bool started = false;            // the worker took the run over
    std::uint32_t start_result = 0;  // what the last start gave
    std::string stopped_before_run;  // where the dialog stopped when no run started
    bool backup_named = false;       // the backup page came and the backup file was named
    bool result_shown = false;       // the result page is up (the wizard waits no more)
    bool verified = false;           // Finish offered: the wizard calls the run verified
    std::string message;             // the main message at the end
    std::vector<std::string> boxes;  // every message box, in order
    int exit_code = 0;               // what the console wizard would have returned
};

// The image a wizard schedule's package carries: a structured header with the versions of
// wizard_versions(s) and a DFU suffix for the VELT 510 vita. At least 512 bytes, so that a
// shrunk schedule's image still holds its header.
std::vector<std::uint8_t> make_wizard_image(const Schedule& s);

// Plays the run against the active simulated PC with the package made from `image` in
// `dir` and the backup file `backup` when the schedule asks for one; the dialog is gone
// when this returns. `time_scale` is the simulated PC's; `on_started` is called once the
// worker has taken the run over.
WizardVerdict run_wizard(const Schedule& s, const std::vector<std::uint8_t>& image,
                         const std::filesystem::path& dir, const std::filesystem::path& backup,
                         double time_scale, const std::function<void()>& on_started);

// What the main message begins with after a failed and after a verified run, and the text
// the wizard shows for a failing status `code`.
std::string run_failed_text();
std::string run_succeeded_text();
std::string status_text(std::int32_t code);

}  // namespace pavo::schedule

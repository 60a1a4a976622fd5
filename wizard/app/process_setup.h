// What the program asks of its operating system at start and on the console: its
// arguments and settings as UTF-8, the console's cancel requests, whether stdout is a
// terminal, and where libraries may come from. process_posix.cpp and process_win32.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pavo::wizard {

// The command line as UTF-8 texts, the program's name first. On Windows from the wide
// command line, since the narrow one has lost what the ANSI code page cannot hold.
std::vector<std::string> program_arguments(int argc, char** argv);

// A setting of the environment as UTF-8; nullopt when unset.
std::optional<std::string> read_setting(const char* name);
void write_setting(const char* name, const std::string& value);

// Ctrl-C (and SIGTERM or a hang-up, or Ctrl-Break or a closed console on Windows) becomes a
// press of Cancel, which a running download refuses with its explanation, and output nobody
// reads any more fails quietly: the run goes on to its true end and its exit status.
void catch_cancel_signals();

// The window outlives the terminal it was started from: a hang-up there is not the user's
// word on the window.
void keep_window_past_hangup();

// Whether stdout is a terminal (animated progress) rather than a file or a pipe.
bool stdout_is_terminal();

// For the whole process: no library is ever looked for in the working directory, which
// becomes the folder of the chosen package – a folder such as Downloads, where anyone's
// files land – whatever a library in the process loads by its bare name.
void keep_libraries_out_of_working_directory();

#ifdef _WIN32
// The window program (velt-510-vita.exe) while it has no window of its own: says in a
// message box how the wizard is run instead.
void show_window_later_notice();
// Whether the window program was given somewhere to write (a file or a pipe): started from a
// console, a window program gets none.
bool has_standard_output();
#endif

// Makes the console show the program's UTF-8 texts while it lives (Windows' consoles
// default to an OEM code page); restores the console as it was when it ends.
class ConsoleText {
  public:
    ConsoleText();
    ~ConsoleText();
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;

  private:
    unsigned previous_ = 0;
};

}  // namespace pavo::wizard

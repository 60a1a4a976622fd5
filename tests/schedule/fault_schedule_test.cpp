// Generated fault schedules for whole upgrade runs. Every schedule comes from its number; each
// run is checked against invariants that hold whatever the faults (see schedule_run.cpp).
//
//   fault_schedule_test                    schedules 1 … 2000
//   fault_schedule_test --runs=100000      a longer soak (--first=N starts elsewhere)
//   fault_schedule_test --schedule=N       one schedule, printed with its outcome
//   fault_schedule_test --case=FILE …      kept cases (from an earlier shrink)
//   fault_schedule_test --cases=DIR        every *.json in DIR
//
// A failing schedule is shrunk to a smaller schedule that still fails; that schedule is printed
// as a case file (and written to --save=DIR) to be kept under tests/schedule/cases/.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "schedule.h"
#include "schedule_run.h"

namespace {

using pavo::schedule::case_json;
using pavo::schedule::kFastClock;
using pavo::schedule::kSlowClock;
using pavo::schedule::parse_case;
using pavo::schedule::run_schedule;
using pavo::schedule::RunOutcome;
using pavo::schedule::Schedule;

struct Options {
    std::uint64_t first = 1;
    std::uint64_t runs = 2000;
    bool one_schedule = false;
    std::vector<std::string> cases;
    std::string save_dir;
    std::string self;
};

// --slow-clock: every run at the slow clock alone, which otherwise only confirms failures
// and so must be sound on its own.
bool g_slow_clock_only = false;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool parse_options(int argc, char** argv, Options& options) {
    options.self = argv[0];
    bool reading_cases = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (const std::string kOne = "--schedule="; starts_with(arg, kOne)) {
            options.first = std::stoull(arg.substr(kOne.size()));
            options.runs = 1;
            options.one_schedule = true;
        } else if (starts_with(arg, "--runs=")) {
            options.runs = std::stoull(arg.substr(7));
        } else if (starts_with(arg, "--first=")) {
            options.first = std::stoull(arg.substr(8));
        } else if (arg == "--slow-clock") {
            g_slow_clock_only = true;
        } else if (starts_with(arg, "--save=")) {
            options.save_dir = arg.substr(7);
        } else if (starts_with(arg, "--cases=")) {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(arg.substr(8))) {
                if (entry.path().extension() == ".json") {
                    found.push_back(entry.path().string());
                }
            }
            std::sort(found.begin(), found.end());
            options.cases.insert(options.cases.end(), found.begin(), found.end());
        } else if (starts_with(arg, "--case=")) {
            options.cases.push_back(arg.substr(7));
            reading_cases = true;
        } else if (reading_cases && !starts_with(arg, "--")) {
            options.cases.push_back(arg);
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            return false;
        }
    }
    return true;
}

void print_violations(const RunOutcome& outcome) {
    std::cout << "  start " << outcome.start_result << ", phase " << outcome.phase << ", status "
              << outcome.code << ", waits " << outcome.virtual_ms << " ms\n";
    if (!outcome.wizard.empty()) {
        std::cout << "  wizard: " << outcome.wizard << "\n";
    }
    if (!outcome.violations.empty()) {
        std::cout << "  requests: " << outcome.requests << "\n";
    }
    for (const std::string& v : outcome.violations) {
        std::cout << "  violated: " << v << "\n";
    }
}

// A case file describes the scenario at the fast clock, the one a replay starts with.
std::string fast_case_json(const Schedule& schedule) {
    return case_json(schedule, kFastClock.time_scale,
                     static_cast<std::uint32_t>(kFastClock.self_detach_floor.count()));
}

struct Verdict {
    RunOutcome outcome;
    bool failed = false;
    bool clock_only = false;  // failed at the fast clock only
};

// A run that breaks an invariant at the fast clock is repeated at the slow one; only a
// failure that repeats there counts.
Verdict judge(const Schedule& schedule) {
    Verdict verdict;
    if (g_slow_clock_only) {
        verdict.outcome = run_schedule(schedule, kSlowClock);
        verdict.failed = !verdict.outcome.violations.empty();
        return verdict;
    }
    verdict.outcome = run_schedule(schedule, kFastClock);
    if (verdict.outcome.violations.empty()) {
        return verdict;
    }
    RunOutcome slow = run_schedule(schedule, kSlowClock);
    if (slow.violations.empty()) {
        verdict.clock_only = true;
        return verdict;
    }
    verdict.outcome = slow;
    verdict.failed = true;
    return verdict;
}

// Drops faults and brings numbers back to plain values as long as the run still fails.
Schedule shrink(Schedule failing) {
    constexpr int kMaxRuns = 400;
    int runs = 0;
    bool progress = true;
    while (progress && runs < kMaxRuns) {
        progress = false;
        for (const Schedule& candidate : pavo::schedule::simpler_variants(failing)) {
            ++runs;
            if (judge(candidate).failed) {
                failing = candidate;
                progress = true;
                break;
            }
            if (runs >= kMaxRuns) {
                break;
            }
        }
    }
    return failing;
}

void report_failure(const Options& options, const Schedule& schedule, const RunOutcome& outcome) {
    std::cout << "FAILED schedule " << schedule.number << " (road " << schedule.road << ")\n";
    print_violations(outcome);
    std::cout << "  replay: " << options.self << " --schedule=" << schedule.number << "\n";
    Schedule small = shrink(schedule);
    Verdict again = judge(small);
    if (!again.failed) {
        std::cout << "  the failure did not repeat; its number alone replays it\n";
        return;
    }
    std::cout << "  shrunk schedule (keep as tests/schedule/cases/schedule-" << schedule.number
              << ".json):\n";
    print_violations(again.outcome);
    const std::string kept = fast_case_json(small);
    std::cout << kept;
    if (!options.save_dir.empty()) {
        std::filesystem::path file = std::filesystem::path(options.save_dir) /
                                     ("schedule-" + std::to_string(schedule.number) + ".json");
        std::ofstream(file) << kept;
        std::cout << "  written to " << file.string() << "\n";
    }
}

int run_cases(const Options& options) {
    int failures = 0;
    for (const std::string& path : options.cases) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        Schedule schedule;
        std::string error;
        if (!in || !parse_case(text.str(), schedule, error)) {
            std::cout << "FAILED " << path << ": cannot read the case: " << error << "\n";
            ++failures;
            continue;
        }
        Verdict verdict = judge(schedule);
        std::cout << (verdict.failed ? "FAILED " : "ok     ") << path << "\n";
        if (verdict.failed) {
            print_violations(verdict.outcome);
            ++failures;
        }
    }
    std::cout << options.cases.size() << " case(s), " << failures << " failed\n";
    return failures == 0 && !options.cases.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("PAVO_PLATFORM", "sim", 0);
    setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 0);
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    if (!options.cases.empty()) {
        return run_cases(options);
    }
    const auto began = std::chrono::steady_clock::now();
    int failures = 0;
    int clock_only = 0;
    constexpr int kShrunkAtMost = 3;
    for (std::uint64_t schedule_number = options.first;
         schedule_number < options.first + options.runs; ++schedule_number) {
        Schedule schedule = pavo::schedule::generate(schedule_number);
        Verdict verdict = judge(schedule);
        const RunOutcome& outcome = verdict.outcome;
        if (options.one_schedule) {
            std::cout << fast_case_json(schedule);
            print_violations(outcome);
        }
        if (verdict.clock_only) {
            ++clock_only;
            std::cout << "note: schedule " << schedule_number
                      << " broke an invariant at the fast clock only (a loaded machine)\n";
            print_violations(outcome);
        }
        if (!verdict.failed) {
            continue;
        }
        ++failures;
        if (failures <= kShrunkAtMost) {
            report_failure(options, schedule, outcome);
        } else {
            std::cout << "FAILED schedule " << schedule_number << "\n";
            print_violations(outcome);
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::cout << options.runs << " schedule(s) from number " << options.first << ", " << failures
              << " failed, " << clock_only << " failed at the fast clock only, " << took.count()
              << " ms\n";
    return failures == 0 ? 0 : 1;
}

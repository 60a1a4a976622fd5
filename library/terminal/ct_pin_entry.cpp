#include "terminal/ct_pin_entry.h"

#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "terminal/ctapi_channel.h"

namespace pavo::terminal {
namespace {

constexpr std::int32_t kPinFailed = -1;
constexpr std::uint16_t kStatusWordLength = 2;

// What one status word asks of the dialogue.
enum class PinStep {
    finish,          // the entry ends with `result`
    wrong_pin,       // a wrong PIN: tell the user, ask again
    no_input,        // nothing entered yet: ask again quietly
    adjust_display,  // the terminal is not on its standard display: tell the user, ask again
};

struct PinDecision {
    PinStep step;
    std::int32_t result;
};

// SW1 63 and 64 are judged by SW1 and ranges of SW2; every other status word whole.
PinDecision decide(std::uint8_t sw1, std::uint8_t sw2) {
    if (sw1 == 0x63) {
        return sw2 == 0x00 ? PinDecision{PinStep::finish, PIN_ERROR}
                           : PinDecision{PinStep::wrong_pin, PIN_TIMEOUT};
    }
    if (sw1 == 0x64) {
        if (sw2 == 0x00) {
            return {PinStep::no_input, PIN_TIMEOUT};
        }
        if (sw2 == 0x01) {
            return {PinStep::finish, PIN_ABORTED};
        }
        if (sw2 == 0x02) {
            return {PinStep::finish, kPinFailed};
        }
        if (sw2 <= 0x06) {
            return {PinStep::finish, PIN_LOCKED_1MIN};
        }
        if (sw2 <= 0x0A) {
            return {PinStep::finish, PIN_LOCKED_10MIN};
        }
        if (sw2 <= 0x14) {
            return {PinStep::finish, PIN_LOCKED_1H};
        }
        return {PinStep::finish, PIN_LOCKED_24H};
    }
    std::uint16_t word = static_cast<std::uint16_t>((sw1 << 8) | sw2);
    switch (word) {
        case 0x9000:
            return {PinStep::finish, 0};
        case 0x6900:
            return {PinStep::finish, static_cast<std::int32_t>(UPG_E_BUSY)};
        case 0x6941:
            return {PinStep::adjust_display, PIN_TIMEOUT};
        default:
            return {PinStep::finish, kPinFailed};
    }
}

struct PinCounters {
    std::uint32_t wrong = 0;
    std::uint32_t display = 0;
    std::uint32_t no_input = 0;
};

// Publishes the notice of a cycle that asks to send again and counts it. False when the
// limit of its kind is already reached: the entry then ends.
bool count_cycle(PinStep step, PinCounters& counters) {
    switch (step) {
        case PinStep::wrong_pin:
            if (counters.wrong >= kPinWrongCycles) {
                return false;
            }
            library::status_set_code(PIN_WRONG);
            ++counters.wrong;
            return true;
        case PinStep::adjust_display:
            if (counters.display >= kPinDisplayCycles) {
                return false;
            }
            // Once a wrong PIN was reported, that notice stays what the user sees.
            if (counters.wrong == 0) {
                library::status_set_code(PIN_ADJUST_DISPLAY);
            }
            ++counters.display;
            return true;
        case PinStep::no_input:
            if (counters.no_input >= kPinNoInputRetries) {
                return false;
            }
            ++counters.no_input;
            return true;
        case PinStep::finish:
            break;
    }
    return false;
}

std::int32_t run_dialogue(CtChannel& channel, platform::Handle removal_event) {
    PinCounters counters;
    for (;;) {
        CtResponse response;
        std::int8_t result = channel.exchange(kVerifyAdminPin, response, kStatusWordLength);
        if (result != 0 || response.length != kStatusWordLength) {
            return kPinFailed;
        }
        PinDecision decision = decide(response.bytes[0], response.bytes[1]);
        if (decision.step == PinStep::finish) {
            return decision.result;
        }
        if (!count_cycle(decision.step, counters)) {
            return decision.result;
        }
        switch (platform::wait_for(removal_event, kPinRetryWaitMs)) {
            case platform::WaitResult::timeout:
                break;
            case platform::WaitResult::signaled:
                return HOST_DEVICE_RESET;
            case platform::WaitResult::failed:
                return PIN_ERROR;
        }
    }
}

}  // namespace

std::int32_t CtEnterAdminPin(std::uint16_t terminal, platform::Handle removal_event) {
    CtChannel channel;
    if (!channel.open(terminal)) {
        return kPinFailed;
    }
    std::int32_t result = run_dialogue(channel, removal_event);
    channel.close();
    return result;
}

}  // namespace pavo::terminal

/*
 * Runs the detach step with the administrator PIN. detach_with_pin first requires the terminal to
 * be in appIDLE, then pin_dialogue repeats the driver's detach request, sorting each two-byte
 * status word through classify_pin_reply until the terminal accepts, refuses or a retry limit is
 * reached. Between asks it waits up to a second on the removal event, so a terminal that leaves
 * the bus ends the dialogue. For a terminal that does not detach by itself, reset_into_dfu then
 * polls its state and resets it once it sits in appDETACH.
 */
#include "dfu/pin_detach.h"

#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"

namespace pavo::dfu {

// sw1 selects the family and sw2 the detail; any pair not matched below counts as acceptance.
PinVerdict classify_pin_reply(std::uint8_t sw1, std::uint8_t sw2) {
    if (sw1 == 0x63) {
        return sw2 == 0x00 ? PinVerdict{PinAnswer::failed, PIN_ERROR}
                           : PinVerdict{PinAnswer::wrong_pin, 0};
    }
    if (sw1 == 0x64) {
        if (sw2 == 0x00) {
            return {PinAnswer::entry_timeout, 0};
        }
        if (sw2 == 0x01) {
            return {PinAnswer::failed, PIN_ABORTED};
        }
        if (sw2 == 0x02) {
            return {PinAnswer::accepted, 0};
        }
        // The lock ranges rely on the order of the checks: 0x00 to 0x02 are already taken, so 0x03
        // to 0x06 give one minute, 0x08 ten minutes, 0x14 one hour and anything above 0x14 a day.
        if (sw2 <= 0x06) {
            return {PinAnswer::failed, PIN_LOCKED_1MIN};
        }
        if (sw2 <= 0x0A) {
            return {PinAnswer::failed, PIN_LOCKED_10MIN};
        }
        if (sw2 <= 0x14) {
            return {PinAnswer::failed, PIN_LOCKED_1H};
        }
        return {PinAnswer::failed, PIN_LOCKED_24H};
    }
    if (sw1 == 0x69 && sw2 == 0x41) {
        return {PinAnswer::adjust_display, 0};
    }
    if (sw1 == 0x69 && sw2 == 0x00) {
        return {PinAnswer::failed, UPG_E_BUSY};
    }
    return {PinAnswer::accepted, 0};  // 90 00 and every word that reports no error
}

namespace {

// The dialogue; 0 once the terminal has accepted the PIN.
std::uint32_t pin_dialogue(DfuLink& link, platform::Handle removal_event,
                           std::uint16_t detach_timeout) {
    std::uint32_t wrong_pins = 0;
    std::uint32_t display_replies = 0;
    std::uint32_t entry_timeouts = 0;
    for (;;) {
        std::array<std::uint8_t, 2> word{};
        std::uint32_t returned = 0;
        if (Error error = link.detach(detach_timeout, word, returned);
            error != PAVO_ERROR_SUCCESS) {
            return error;
        }
        if (returned < 2) {
            return 0;  // no status word: nothing refused
        }
        PinVerdict verdict = classify_pin_reply(word[0], word[1]);
        switch (verdict.answer) {
            case PinAnswer::accepted:
                return 0;
            case PinAnswer::failed:
                return verdict.result;
            case PinAnswer::wrong_pin:
                // The check counts the reply in hand: the 300th wrong-PIN reply ends the dialogue
                // with PIN_TIMEOUT, so at most 299 wrong PINs are asked again.
                if (wrong_pins + 1 >= kMaxWrongPinReplies) {
                    return PIN_TIMEOUT;
                }
                library::status_set_code(PIN_WRONG);
                ++wrong_pins;
                break;
            case PinAnswer::adjust_display:
                if (display_replies + 1 >= kMaxDisplayReplies) {
                    return PIN_TIMEOUT;
                }
                // Once a wrong PIN was shown, that notice is the more useful one to keep.
                if (wrong_pins == 0) {
                    library::status_set_code(PIN_ADJUST_DISPLAY);
                }
                ++display_replies;
                break;
            case PinAnswer::entry_timeout:
                // With a limit of 3, the third entry timeout ends the dialogue, so the terminal is
                // asked again after at most two.
                if (entry_timeouts + 1 >= kMaxEntryTimeouts) {
                    return PIN_TIMEOUT;
                }
                ++entry_timeouts;
                break;
        }
        // The wait doubles as the pause before the next ask; only its timeout leads back to the
        // detach request.
        switch (platform::wait_for(removal_event, kAskAgainWaitMs)) {
            case platform::WaitResult::signaled:
                return HOST_DEVICE_RESET;
            case platform::WaitResult::failed:
                return PIN_ERROR;
            case platform::WaitResult::timeout:
                break;
        }
    }
}

// A terminal that does not detach by itself waits in appDETACH for a USB reset.
std::uint32_t reset_into_dfu(DfuLink& link, platform::Handle watch_event,
                             std::uint16_t detach_timeout) {
    // Polls the state up to three times, sleeping a tenth of wDetachTimeOut between polls (1000 ms
    // gives 100 ms) and not after the last; a terminal never seen in appDETACH gets no reset and
    // the step still returns 0.
    constexpr int kPolls = 3;
    for (int poll = 1; poll <= kPolls; ++poll) {
        std::uint8_t state = 0;
        if (Error error = link.getstate(state); error != PAVO_ERROR_SUCCESS) {
            return error;
        }
        if (static_cast<DfuState>(state) == DfuState::appDETACH) {
            if (Error error = link.reset(); error != PAVO_ERROR_SUCCESS) {
                return error;
            }
            // Gives the terminal its detach time plus a second to leave (500 ms gives 1500 ms); a
            // plain timeout is not an error here.
            std::uint32_t timeout = std::uint32_t{detach_timeout} + 1000;
            if (platform::wait_for(watch_event, timeout) == platform::WaitResult::failed) {
                // No watch to close the device once the terminal has gone: close it here.
                link.close_device();
            }
            return 0;
        }
        if (poll < kPolls) {
            platform::sleep_ms(detach_timeout / 10u);
        }
    }
    return 0;
}

}  // namespace

std::uint32_t detach_with_pin(DfuLink& link, platform::Handle watch_event, bool will_detach,
                              platform::Handle removal_event, std::uint16_t detach_timeout) {
    std::uint8_t state = 0;
    if (Error error = link.getstate(state); error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    // A terminal outside appIDLE is refused before it is ever asked for a PIN.
    if (static_cast<DfuState>(state) != DfuState::appIDLE) {
        return UPG_E_BUSY;
    }
    if (std::uint32_t result = pin_dialogue(link, removal_event, detach_timeout); result != 0) {
        return result;
    }
    // The terminal has announced it leaves for DFU mode on its own once the PIN is accepted, so no
    // reset is sent.
    if (will_detach) {
        return 0;
    }
    return reset_into_dfu(link, watch_event, detach_timeout);
}

}  // namespace pavo::dfu

// A card-terminal library with three of the four calls: loading it must leave the CT-API
// roads without terminals, exactly like a missing library.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) std::int8_t CT_init(std::uint16_t, std::uint16_t) {
    return 0;
}

__attribute__((visibility("default"))) std::int8_t CT_data(std::uint16_t, std::uint8_t*,
                                                           std::uint8_t*, std::uint16_t,
                                                           const std::uint8_t*, std::uint16_t* lenr,
                                                           std::uint8_t*) {
    *lenr = 0;
    return 0;
}

__attribute__((visibility("default"))) std::int8_t CT_close(std::uint16_t) {
    return 0;
}

}  // extern "C"

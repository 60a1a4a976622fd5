/*
 * Runs the tool's end of the CT-API relay. start makes a private temporary folder, binds a Unix
 * stream socket in it and starts one thread that polls that socket together with an eventfd. Each
 * accepted connection carries one call: answer reads it, checks its sizes, passes it to the CT-API
 * table from platform::ctapi() and writes the reply before the connection is closed. Calls are
 * therefore served one at a time on that thread. Destroying the server signals the eventfd, joins
 * the thread, then closes and unlinks the socket and removes the folder.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ctapi_relay.h"
#include "pavo/platform/ctapi.h"

namespace pavo::mockusb {

// The LAN parameter record a CT-API library reads from CT_set_tcp_parms.
constexpr std::uint16_t kLanRecordSize = 70;
// The socket never carries more than one command or response APDU.
constexpr std::uint16_t kLargestTransfer = 4096;

// start fills these fields in order. The destructor releases only what was set, so an early
// failure in start still cleans up the partial state.
struct CtRelayServer::Impl {
    std::string folder;
    std::string path;
    int listener = -1;
    int wake = -1;
    std::thread thread;

    // The thread is joined before the listener and eventfd are closed, because serve polls both.
    ~Impl() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
            thread.join();
        }
        if (listener >= 0) {
            ::close(listener);
            ::unlink(path.c_str());
        }
        if (wake >= 0) {
            ::close(wake);
        }
        if (!folder.empty()) {
            ::rmdir(folder.c_str());
        }
    }

    void serve();
    void answer(int connection);
};

namespace {

// Used as the answer when platform::ctapi() returns null.
std::int8_t no_library() {
    return -128;  // CT-API's "host transmission error": the library is not there
}

}  // namespace

// Oversized lengths drop the connection without a response, so the client's read fails and it
// returns its host error.
void CtRelayServer::Impl::answer(int connection) {
    CtRelayRequest request{};
    if (!read_all(connection, &request, sizeof request) || request.length > kLargestTransfer ||
        request.capacity > kLargestTransfer) {
        return;
    }
    std::vector<std::uint8_t> bytes(request.length);
    if (!read_all(connection, bytes.data(), bytes.size())) {
        return;
    }
    const platform::CtApi* api = platform::ctapi();
    CtRelayResponse response{};
    response.result = no_library();
    std::vector<std::uint8_t> reply;
    if (api != nullptr) {
        switch (request.call) {
            case CtRelayCall::init:
                response.result = api->CT_init(request.ctn, request.pn);
                break;
            case CtRelayCall::data: {
                // The reply buffer takes the caller's capacity, and CT_data updates `length`. The
                // min keeps the bytes sent within the buffer: capacity 258 with length 2 sends 2
                // bytes.
                reply.assign(request.capacity, 0);
                std::uint8_t dad = request.dad;
                std::uint8_t sad = request.sad;
                std::uint16_t length = request.capacity;
                response.result = api->CT_data(request.ctn, &dad, &sad, request.length,
                                               bytes.data(), &length, reply.data());
                response.dad = dad;
                response.sad = sad;
                reply.resize(std::min<std::size_t>(length, reply.size()));
                break;
            }
            case CtRelayCall::close:
                response.result = api->CT_close(request.ctn);
                break;
            case CtRelayCall::set_tcp_parms:
                // The LAN record must be exactly kLanRecordSize bytes, or the call is refused with
                // -1.
                if (bytes.size() != kLanRecordSize) {
                    response.result = -1;
                    break;
                }
                response.result = api->CT_set_tcp_parms(request.ctn, bytes.data());
                break;
            default:
                response.result = -1;
                break;
        }
    }
    // The header goes first, and the reply bytes are sent only if it was written whole.
    response.length = static_cast<std::uint16_t>(reply.size());
    if (write_all(connection, &response, sizeof response)) {
        write_all(connection, reply.data(), reply.size());
    }
}

void CtRelayServer::Impl::serve() {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The eventfd is checked before the listener, so a stop request wins even while a
        // connection is pending.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        // A failed accept is skipped, and polling goes on.
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        answer(connection);
        ::close(connection);
    }
}

CtRelayServer::CtRelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CtRelayServer::~CtRelayServer() = default;

const std::string& CtRelayServer::socket_path() const {
    return impl_->path;
}

std::unique_ptr<CtRelayServer> CtRelayServer::start(std::string& error) {
    auto impl = std::make_unique<Impl>();
    const char* temp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/pavo-ctapi-XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (::mkdtemp(folder.data()) == nullptr) {
        error = "cannot make a folder for the CT-API relay socket in " + pattern;
        return nullptr;
    }
    impl->folder = folder.data();
    impl->path = impl->folder + "/ctapi.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminator, so the path length must be strictly below its size.
    if (impl->path.size() >= sizeof address.sun_path) {
        error = "the CT-API relay socket path is too long; set a shorter TMPDIR";
        return nullptr;
    }
    std::memcpy(address.sun_path, impl->path.c_str(), impl->path.size() + 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("cannot make the CT-API relay socket: ") + std::strerror(errno);
        return nullptr;
    }
    impl->listener = listener;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        error = std::string("cannot listen on ") + impl->path + ": " + std::strerror(errno);
        return nullptr;
    }
    impl->wake = eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    // The thread keeps a raw pointer. The Impl lives as long as the server, and its destructor
    // stops the thread before the Impl is freed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<CtRelayServer>(new CtRelayServer(std::move(impl)));
}

}  // namespace pavo::mockusb

/*
 * Helpers behind start(): cutting a thread's name to the system's length, applying it, and turning
 * the exception from a failed start into an Error.
 */
#include "named_thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace named_thread {

Name cut_name(std::string_view name) noexcept {
    Name cut{};
    // Copies at most kNameBytes bytes, so the zeroed last byte always stays as the terminator.
    std::copy_n(name.begin(), std::min(name.size(), kNameBytes), cut.begin());
    return cut;
}

void name_this_thread(const Name& name) noexcept {
    (void)pthread_setname_np(pthread_self(), name.data());
}

Error start_failure() noexcept {
    try {
        try {
            throw;
        } catch (const std::system_error& e) {
            return Error{e.code().message()};
        } catch (const std::exception& e) {
            return Error{e.what()};
        } catch (...) {
            return Error{UnknownException{}.what()};
        }
    } catch (...) {
        return Error{};
    }
}

}  // namespace named_thread

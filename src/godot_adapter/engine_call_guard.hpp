#pragma once

// The engine calls into the library through C: an exception must never
// unwind into it. Each engine-facing entry runs its work through
// call_guarded and says what the caller gets when that work fails (in
// practice, when memory runs out).

#include <exception>

namespace qop::godot_adapter {

// What `work()` returns; should it throw, what `on_failure(what)` returns,
// with `what` describing the exception. `on_failure` must not throw, and the
// value it returns must need no memory to hand back.
template <typename Work, typename OnFailure>
auto call_guarded(Work&& work, OnFailure&& on_failure) noexcept -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& failure) {
        return on_failure(failure.what());
    } catch (...) {
        return on_failure("unknown exception");
    }
}

// The failure side of an entry that has nothing to report: `failed` is the
// result.
template <typename Result>
auto returning(Result failed) {
    return [failed](const char*) noexcept { return failed; };
}

}  // namespace qop::godot_adapter

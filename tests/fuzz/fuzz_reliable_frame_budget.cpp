// Cuts a TCP relay stream as a poll does: bytes arrive in steps (appended, or
// received into space() and committed), and each cut hands out at most a
// budget of frames, leaving the rest in the reader. A cut never hands out
// more frames than its budget, can_cut() says beforehand whether a cut with
// any budget hands out a frame or fails, and in the end the frames handed
// out, and whether the stream failed, are those of one cut of the whole
// stream. A one-shot cut with a budget hands out the first frames of the
// whole cut, and fails only once it has cut every frame before the bad
// prefix.
//
// Input: [frame limit, 4 bytes] [one-shot budget] [step count N]
//        N steps of [how] [length] [budget], then the stream.
// limit: as in fuzz_reliable_frame_reader (top bit clear: 1 to 4096).
// how bit 0: received through space()/commit() rather than appended; bit 1:
// the length counts 16-byte units; bits 2-7: how much more space() is asked
// for than is committed. budget: frames one cut may hand out (255: no bound).
// Whatever of the stream the steps leave is appended at the end, and cuts
// with the last budget (at least 1) drain the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "relay/reliable_frame_reader.hpp"

namespace {
using qop::fuzz::require;

using Frames = std::vector<std::vector<std::uint8_t>>;
using qop::network::ReliableFrameReader;

std::size_t budget_of(std::uint8_t byte) {
    return byte == 255 ? SIZE_MAX : byte;
}

// The reader under test and what it has handed out so far.
struct Reader {
    ReliableFrameReader reader;
    Frames frames;
    std::size_t fed = 0;
    std::size_t cut_bytes = 0;
    bool failed = false;

    // One cut with `budget`, checked against what can_cut() said before it.
    void cut(std::size_t budget) {
        const bool could_cut = reader.can_cut();
        const std::size_t before = frames.size();
        std::string error;
        const bool ok = reader.cut(frames, error, budget);
        const std::size_t handed = frames.size() - before;
        require(handed <= budget);
        if (budget > 0) {
            require(could_cut == (handed > 0 || !ok));
        }
        for (std::size_t i = before; i < frames.size(); ++i) {
            cut_bytes += qop::network::kReliableLengthBytes + frames[i].size();
        }
        if (!ok) {
            require(error == qop::network::kReliableFrameOverLimit);
            failed = true;
            return;
        }
        require(reader.buffered_bytes() == fed - cut_bytes);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const std::uint32_t limit = qop::fuzz::frame_limit_of(data);
    const std::size_t one_shot_budget = budget_of(data[4]);
    const std::size_t steps = std::min<std::size_t>(data[5], (size - 6) / 3);
    const std::uint8_t* step = data + 6;
    const std::uint8_t* stream = step + 3 * steps;
    const std::size_t stream_size = size - 6 - 3 * steps;

    Frames whole;
    std::size_t consumed = 0;
    std::string error;
    const bool whole_ok =
        qop::network::cut_reliable_frames(stream, stream_size, limit, whole, consumed, error);

    // A one-shot cut with a budget: the first frames of the whole cut.
    Frames first;
    std::size_t first_consumed = 0;
    const bool first_ok = qop::network::cut_reliable_frames(stream, stream_size, limit, first,
                                                            first_consumed, error, one_shot_budget);
    require(first.size() == std::min(one_shot_budget, whole.size()));
    require(std::equal(first.begin(), first.end(), whole.begin()));
    require(first_ok == (whole_ok || one_shot_budget <= whole.size()));
    std::size_t first_bytes = 0;
    for (const auto& frame : first) {
        first_bytes += qop::network::kReliableLengthBytes + frame.size();
    }
    require(first_consumed == first_bytes);

    Reader reader;
    reader.reader.set_frame_limit(limit);
    std::size_t last_budget = 1;
    for (std::size_t i = 0; i < steps && !reader.failed; ++i, step += 3) {
        const std::uint8_t how = step[0];
        const std::size_t wanted = (how & 0x02) != 0 ? 16u * step[1] : step[1];
        const std::size_t length = std::min(wanted, stream_size - reader.fed);
        if ((how & 0x01) != 0) {
            std::uint8_t* space = reader.reader.space(length + (how >> 2));
            if (length > 0) {
                std::memcpy(space, stream + reader.fed, length);
            }
            reader.reader.commit(length);
        } else {
            reader.reader.append(stream + reader.fed, length);
        }
        reader.fed += length;
        reader.cut(budget_of(step[2]));
        if (step[2] != 0) {
            last_budget = budget_of(step[2]);
        }
    }
    if (!reader.failed) {
        reader.reader.append(stream + reader.fed, stream_size - reader.fed);
        reader.fed = stream_size;
        // Every cut that can hand out something does, so this ends.
        while (!reader.failed && reader.reader.can_cut()) {
            reader.cut(last_budget);
        }
    }

    require(reader.failed == !whole_ok);
    require(reader.frames == whole);
    if (whole_ok) {
        require(reader.cut_bytes == consumed &&
                reader.reader.buffered_bytes() == stream_size - consumed);
    }
    return 0;
}

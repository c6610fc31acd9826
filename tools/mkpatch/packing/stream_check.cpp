#include "packing/stream_check.h"

#include <string.h>

#include "container/stream_decode.h"
#include "integrity.h"

namespace {

// Compares a stream's output with the input as it comes, and gives the decoder, for a
// match that reaches past its buffer, the input's own bytes: every byte before those in
// the buffer has been found equal to them.
class InputComparison : public DecodedSink {
public:
    explicit InputComparison(InputBytes input) : input_(input) {}
    bool differs() const { return differs_; }

    bool take(const uint8_t* data, size_t size, std::string*) override
    {
        // compared_ never passes input_.size, so the subtraction cannot wrap: with 8 of 10 bytes
        // compared, a piece of 3 is refused before memcmp reads past the end.
        if (size > input_.size - compared_ || memcmp(data, input_.data + compared_, size) != 0) {
            differs_ = true;
            return false;
        }
        compared_ += size;
        return true;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string*) override
    {
        if (position > compared_ || size > compared_ - position) {
            differs_ = true;
            return false;
        }
        memcpy(to, input_.data + position, size);
        return true;
    }

private:
    InputBytes input_;
    size_t compared_ = 0;
    bool differs_ = false;
};

}  // namespace

bool codingDecodesBackTo(InputBytes input, InputBytes old, uint32_t coding, const PackedStream& stream, bool* same,
                         std::string* error)
{
    *same = false;
    InputComparison comparison(input);
    OldFile oldFile;
    oldFile.size = old.size;
    oldFile.read = [old](uint64_t offset, uint8_t* to, size_t size, std::string* e) {
        if (offset > old.size || size > old.size - offset) {
            *e = "read past the end of the old file";
            return false;
        }
        memcpy(to, old.data + offset, size);
        return true;
    };
    const MemberCodingRecord record = {coding, 0, 0};
    MemberDecodeResult r;
    if (!decodeMemberFrom(stream, record, codingIsDelta(coding) ? &oldFile : nullptr, input.size, nullptr, comparison,
                          &r, error)) {
        return comparison.differs();
    }
    *same = r.status == MemberDecodeOk && r.count == input.size && r.consumed == stream.size;
    return true;
}

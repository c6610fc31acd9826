// Lays out archive regions for the extraction tests, including ones the packing tool
// refuses to write: any member count, any name, declared sizes that lie, a directorySize
// that is off. Member data go first, in entry order, then the directory.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "stream_builder.h"

struct TestMember {
    std::string name;
    std::vector<uint8_t> stream;  // stored as is; packedSize below says how much counts
    uint32_t packedSize;
    uint32_t unpackedSize;
};

inline void appendU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A member whose stream is `content` in literals, padded after the end marker to
// `packedSize` bytes when that is larger (the decoder never reads past the marker), so
// that tests can choose the packed sizes exactly.
inline TestMember literalMember(const std::string& name, const std::vector<uint8_t>& content,
                                uint32_t packedSize = 0)
{
    StreamBuilder stream(content.at(0));
    for (size_t i = 1; i < content.size(); ++i) {
        stream.literal(content[i]);
    }
    stream.end();
    std::vector<uint8_t> bytes = stream.bytes();
    if (packedSize > bytes.size()) {
        bytes.resize(packedSize, 0xEE);
    }
    return {name, bytes, static_cast<uint32_t>(bytes.size()),
            static_cast<uint32_t>(content.size())};
}

inline std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct RegionOptions {
    int64_t directorySizeDelta = 0;       // added to the correct directorySize
    int64_t memberCountOverride = -1;     // stored instead of the number of members
    int nameLengthOverride = -1;          // stored as every entry's nameLength byte
};

inline std::vector<uint8_t> buildRegion(const std::vector<TestMember>& members,
                                        const RegionOptions& options = RegionOptions())
{
    std::vector<uint8_t> region;
    for (const TestMember& member : members) {
        region.insert(region.end(), member.stream.begin(), member.stream.end());
    }
    const size_t directoryStart = region.size();
    appendU32(region, 0xFFAAFFAAu);
    appendU32(region, options.memberCountOverride >= 0
                          ? static_cast<uint32_t>(options.memberCountOverride)
                          : static_cast<uint32_t>(members.size()));
    for (const TestMember& member : members) {
        region.push_back(options.nameLengthOverride >= 0
                             ? static_cast<uint8_t>(options.nameLengthOverride)
                             : static_cast<uint8_t>(member.name.size()));
        region.insert(region.end(), member.name.begin(), member.name.end());
        appendU32(region, member.packedSize);
        appendU32(region, member.unpackedSize);
    }
    const int64_t directorySize =
        static_cast<int64_t>(region.size() - directoryStart) + options.directorySizeDelta;
    appendU32(region, static_cast<uint32_t>(directorySize));
    return region;
}

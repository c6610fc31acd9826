#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "extraction.h"
#include "integrity.h"
#include "delta_apply.h"
#include "delta_pack.h"
#include "pack.h"
#include "region_builder.h"
#include "resume.h"
#include "unpack.h"

namespace {

// Where a member's file is to fail: when it is begun (its target cannot be replaced),
// when its content is written (a full disk), when what was written is read back, when
// it is set aside (its flush fails), when its target is held before the first move (it
// is in use), when it is moved into place, or when the old file is to be put back.
enum FailPoint { FailAtBegin, FailAtWrite, FailAtRead, FailAtStage, FailAtHold, FailAtCommit, FailAtRestore };

// Records what the extraction asks of the platform, in order.
struct FakePlatform {
    const std::vector<uint8_t>* region = nullptr;
    // "percent P", "reject"; "install NAME" when a member is in place for good; in a run
    // that is all or nothing "hold NAME", "place NAME" and "restore NAME" before that.
    std::vector<std::string> events;
    // The game folder: the files a test puts there before the run, and the members that
    // are put in place. A placed member's old file stands under NAME.before-patch.
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, FailPoint> failingFiles;  // names whose file cannot be written
    std::vector<std::string> refusedNames;          // names acceptName is to refuse
    size_t failViewsFrom = SIZE_MAX;     // the n-th view (0-based) and later cannot be had
    uint32_t window = UnpackViewWindow;  // the hooks' streamWindow
    // The decoding buffer: small, so that every member but the shortest fills it, and
    // allocated at its exact size, so that a write past it shows under the sanitizers.
    uint32_t bufferSize = UnpackBufferMin;
    uint32_t bufferKeep = UnpackKeepMin;
    bool noBuffer = false;
    size_t views = 0;
    std::vector<std::pair<uint32_t, uint32_t>> viewed;  // (offset, size) of each view given
    std::map<const uint8_t*, size_t> liveViews;
    std::vector<size_t> begunSizes;  // the size of each member begun, in order
    size_t readsBack = 0;
    // The old files of delta members: names holdBase refuses as it would a folder or a
    // link at the name, the n-th view (0-based) of an old file and later that cannot be
    // had, and what was held and viewed.
    std::vector<std::string> refusedBases;
    size_t failBaseViewsFrom = SIZE_MAX;
    size_t baseViews = 0;
    std::vector<std::pair<uint32_t, uint32_t>> baseViewed;  // (offset, size) of each
    std::map<const uint8_t*, size_t> liveBaseViews;
    std::string baseHeld[ArchiveMemberCount];  // the name held, or empty
    // Names in the game folder that are links (to a file elsewhere or to nothing): taken
    // names whose file is none of the patch's.
    std::vector<std::string> links;
    std::string looked[ArchiveMemberCount];  // each member's name, as first looked at
    std::vector<std::string> traces;  // "leftovers K", "drop backups K", in order
    struct Pending {
        std::string name;
        bool open = false;  // begun and not yet set aside or dropped
        uint32_t size = 0;
        bool staged = false;
        bool held = false;    // its target, by holdTarget
        bool placed = false;  // by placeMember, until it is kept or restored
        std::vector<uint8_t> content;  // the file as written so far
    } pending[ArchiveMemberCount];
};

// Each view is a copy of exactly the bytes asked for, in a block of its own, so that a
// read past it is a heap overflow the sanitizers report. Only the directory's views, at
// the region's end, may be larger than the window, and only the directory's stays in view
// while another is taken.
const uint8_t* fakeViewRegion(void* context, uint32_t offset, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_GE(size, 1u);
    EXPECT_LE(static_cast<uint64_t>(offset) + size, p.region->size()) << "view past the region";
    if (static_cast<uint64_t>(offset) + size != p.region->size()) {
        EXPECT_LE(size, p.window) << "a view of a member's stream larger than the window";
    }
    EXPECT_LE(p.liveViews.size(), 1u) << "a view taken before the one before it was released";
    if (p.views++ >= p.failViewsFrom || static_cast<uint64_t>(offset) + size > p.region->size()) {
        return nullptr;
    }
    p.viewed.push_back({offset, size});
    uint8_t* view = static_cast<uint8_t*>(malloc(size));
    memcpy(view, p.region->data() + offset, size);
    p.liveViews[view] = size;
    return view;
}

void fakeReleaseRegion(void* context, const uint8_t* view)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_EQ(p.liveViews.erase(view), 1u) << "released a view that was not given";
    free(const_cast<uint8_t*>(view));
}

bool failsAt(const FakePlatform& p, const std::string& name, FailPoint point)
{
    const auto found = p.failingFiles.find(name);
    return found != p.failingFiles.end() && found->second == point;
}

MemberStart fakeBeginMember(void* context, uint32_t index, const char* name, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(!member.open && !member.staged) << "member " << index << " begun twice";
    if (failsAt(p, name, FailAtBegin)) {
        return MemberRefused;
    }
    p.begunSizes.push_back(size);
    member.name = name;
    member.size = size;
    member.open = true;
    member.content.clear();
    return MemberStarted;
}

int fakeWriteMember(void* context, uint32_t index, const uint8_t* bytes, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.open) << "member " << index << " written while not begun";
    EXPECT_GE(size, 1u);
    EXPECT_LE(member.content.size() + size, member.size) << "written past the member's size";
    if (!member.open || failsAt(p, member.name, FailAtWrite)) {
        return 0;
    }
    member.content.insert(member.content.end(), bytes, bytes + size);
    return 1;
}

int fakeReadMember(void* context, uint32_t index, uint32_t position, uint8_t* to, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.open) << "member " << index << " read while not begun";
    EXPECT_LE(static_cast<uint64_t>(position) + size, member.content.size()) << "read past what was written";
    if (!member.open || failsAt(p, member.name, FailAtRead) ||
        static_cast<uint64_t>(position) + size > member.content.size()) {
        return 0;
    }
    ++p.readsBack;
    std::copy(member.content.begin() + position, member.content.begin() + position + size, to);
    return 1;
}

int fakeStageMember(void* context, uint32_t index, int keep)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.open) << "member " << index << " set aside while not begun";
    if (!member.open) {
        return 0;
    }
    if (keep) {
        EXPECT_EQ(member.content.size(), member.size) << "set aside before all of it was written";
    }
    const bool kept = keep && !failsAt(p, member.name, FailAtStage);
    member.open = false;
    member.staged = kept;
    return kept ? 1 : 0;
}

std::string backupOf(const std::string& name)
{
    return name + ".before-patch";
}

int fakeFinishMember(void* context, uint32_t index, int commit)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.staged) << "member " << index << " finished without being set aside";
    member.staged = false;
    member.held = false;
    if (member.placed) {
        EXPECT_EQ(commit, 1) << "member " << index << " placed, then dropped without being restored";
        member.placed = false;
        p.files.erase(backupOf(member.name));
        p.events.push_back("install " + member.name);
        return 1;
    }
    if (!commit || failsAt(p, member.name, FailAtCommit)) {
        return 0;
    }
    p.events.push_back("install " + member.name);
    p.files[member.name] = member.content;
    return 1;
}

int fakeHoldTarget(void* context, uint32_t index)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.staged && !member.held) << "member " << index << " held while not set aside";
    for (const FakePlatform::Pending& other : p.pending) {
        EXPECT_FALSE(other.placed) << "a target held after the first move";
    }
    for (const std::string& base : p.baseHeld) {
        EXPECT_TRUE(base.empty()) << "a target held while an old file still is";
    }
    p.events.push_back("hold " + member.name);
    if (failsAt(p, member.name, FailAtHold)) {
        return 0;
    }
    member.held = true;
    return 1;
}

int fakePlaceMember(void* context, uint32_t index)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.staged && member.held && !member.placed) << "member " << index << " placed while not held";
    p.events.push_back("place " + member.name);
    if (failsAt(p, member.name, FailAtCommit)) {
        return 0;
    }
    const auto old = p.files.find(member.name);
    if (old != p.files.end()) {
        p.files[backupOf(member.name)] = old->second;
    }
    p.files[member.name] = member.content;
    member.placed = true;
    return 1;
}

int fakeRestoreTarget(void* context, uint32_t index)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    FakePlatform::Pending& member = p.pending[index];
    EXPECT_TRUE(member.placed) << "member " << index << " restored while not placed";
    p.events.push_back("restore " + member.name);
    member.placed = false;
    member.held = false;
    member.staged = false;
    if (failsAt(p, member.name, FailAtRestore)) {
        p.files.erase(member.name);
        return 0;
    }
    const auto backup = p.files.find(backupOf(member.name));
    if (backup != p.files.end()) {
        p.files[member.name] = backup->second;
        p.files.erase(backup);
    } else {
        p.files.erase(member.name);
    }
    return 1;
}

int fakeHoldBase(void* context, uint32_t index, const char* name, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_TRUE(p.baseHeld[index].empty()) << "old file of member " << index << " held twice";
    for (const FakePlatform::Pending& member : p.pending) {
        EXPECT_FALSE(member.open || member.staged) << "an old file held after a member was begun";
    }
    p.events.push_back(std::string("base ") + name);
    const auto file = p.files.find(name);
    if (file == p.files.end() || file->second.size() != size ||
        std::find(p.refusedBases.begin(), p.refusedBases.end(), name) != p.refusedBases.end()) {
        return 0;
    }
    p.baseHeld[index] = name;
    return 1;
}

const uint8_t* fakeViewBase(void* context, uint32_t index, uint32_t offset, uint32_t size)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_FALSE(p.baseHeld[index].empty()) << "an old file viewed while not held";
    if (p.baseHeld[index].empty()) {
        return nullptr;
    }
    const std::vector<uint8_t>& file = p.files[p.baseHeld[index]];
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, std::max<uint32_t>(p.window, UnpackWindowMin)) << "a view of an old file larger than the window";
    EXPECT_LE(static_cast<uint64_t>(offset) + size, file.size()) << "view past the old file";
    EXPECT_TRUE(p.liveBaseViews.empty()) << "a view of an old file taken before the one before it was released";
    if (p.baseViews++ >= p.failBaseViewsFrom || static_cast<uint64_t>(offset) + size > file.size()) {
        return nullptr;
    }
    p.baseViewed.push_back({offset, size});
    uint8_t* view = static_cast<uint8_t*>(malloc(size));
    memcpy(view, file.data() + offset, size);
    p.liveBaseViews[view] = size;
    return view;
}

void fakeReleaseBaseView(void* context, uint32_t, const uint8_t* view)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_EQ(p.liveBaseViews.erase(view), 1u) << "released a view of an old file that was not given";
    free(const_cast<uint8_t*>(view));
}

void fakeReleaseBase(void* context, uint32_t index)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    EXPECT_FALSE(p.baseHeld[index].empty()) << "an old file released while not held";
    EXPECT_TRUE(p.liveBaseViews.empty()) << "an old file released with a view of it in hand";
    p.events.push_back("release " + p.baseHeld[index]);
    p.baseHeld[index].clear();
}

bool isLink(const FakePlatform& p, const std::string& name)
{
    return std::find(p.links.begin(), p.links.end(), name) != p.links.end();
}

int fakeLookAtFile(void* context, uint32_t index, const char* name, uint32_t size, uint32_t crc)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    if (p.looked[index].empty()) {
        p.looked[index] = name;
    }
    for (const FakePlatform::Pending& member : p.pending) {
        EXPECT_FALSE(member.open || member.staged) << "a file looked at after a member was begun";
    }
    const auto file = p.files.find(name);
    if (isLink(p, name)) {
        return FileOther;
    }
    if (file == p.files.end()) {
        return FileAbsent;
    }
    return file->second.size() == size && crc32Update(0, file->second.data(), size) == crc ? FileMatches : FileOther;
}

// The leftovers of an earlier run beside a target: "~pch" names of the member's folder
// that hold its new file.
void fakeRemoveLeftovers(void* context, uint32_t index, uint32_t size, uint32_t crc)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    p.traces.push_back("leftovers " + std::to_string(index));
    for (const FakePlatform::Pending& member : p.pending) {
        EXPECT_FALSE(member.open || member.staged) << "leftovers removed after a member was begun";
    }
    for (auto file = p.files.begin(); file != p.files.end();) {
        const bool ours = file->first.find("~pch") != std::string::npos && !isLink(p, file->first) &&
                          file->second.size() == size && crc32Update(0, file->second.data(), size) == crc;
        file = ours ? p.files.erase(file) : std::next(file);
    }
}

void fakeDropEarlierBackups(void* context, uint32_t index)
{
    FakePlatform& p = *static_cast<FakePlatform*>(context);
    p.traces.push_back("drop backups " + std::to_string(index));
    for (const FakePlatform::Pending& member : p.pending) {
        EXPECT_FALSE(member.open || member.staged || member.placed) << "backups dropped before the commit ended";
    }
    for (uint32_t attempt = 0; attempt < BackupNameCount; ++attempt) {
        char backup[BackupNameCapacity];
        backupNameOf(p.looked[index].c_str(), attempt, backup);
        if (!isLink(p, backup)) {
            p.files.erase(backup);
        }
    }
}

void fakePercent(void* context, unsigned percent)
{
    static_cast<FakePlatform*>(context)->events.push_back("percent " + std::to_string(percent));
}

void fakeReject(void* context, ArchiveStatus)
{
    static_cast<FakePlatform*>(context)->events.push_back("reject");
}

int fakeAcceptName(void* context, const char* name)
{
    const FakePlatform& p = *static_cast<FakePlatform*>(context);
    return std::find(p.refusedNames.begin(), p.refusedNames.end(), name) == p.refusedNames.end();
}

struct ExtractionRun {
    int result;
    FakePlatform platform;
    MemberSlot slots[ArchiveMemberCount];
};

// What a test changes of the fake platform before the run: a window, a buffer, files or
// views that fail, names refused.
using PlatformShape = std::function<void(FakePlatform&)>;

// One run of the extraction over `region`, with `checksums` or without, on a fake
// platform that `shape` has set up; checks that the run left no view taken and no file
// open or set aside.
ExtractionRun extractOn(const std::vector<uint8_t>& region, const IntegrityBlock* checksums = nullptr,
                        const PlatformShape& shape = {})
{
    ExtractionRun run;
    if (shape) {
        shape(run.platform);
    }
    run.platform.region = &region;
    uint8_t* buffer = run.platform.noBuffer ? nullptr : static_cast<uint8_t*>(malloc(run.platform.bufferSize));
    const ExtractionHooks hooks = {&run.platform,     fakeViewRegion,  fakeReleaseRegion, fakeBeginMember,
                                   fakeWriteMember,   fakeReadMember,  fakeStageMember,   fakeFinishMember,
                                   fakeHoldTarget,    fakePlaceMember, fakeRestoreTarget, fakePercent,
                                   fakeReject,        fakeAcceptName,  run.platform.window,
                                   buffer,            run.platform.bufferSize,            run.platform.bufferKeep,
                                   fakeHoldBase,      fakeViewBase,    fakeReleaseBaseView, fakeReleaseBase,
                                   fakeLookAtFile,    fakeRemoveLeftovers, fakeDropEarlierBackups};
    run.result = extractArchive(static_cast<uint32_t>(region.size()), checksums, run.slots, hooks);
    free(buffer);
    run.platform.region = nullptr;
    EXPECT_TRUE(run.platform.liveViews.empty()) << "every view is released";
    EXPECT_TRUE(run.platform.liveBaseViews.empty()) << "every view of an old file is released";
    for (const std::string& base : run.platform.baseHeld) {
        EXPECT_TRUE(base.empty()) << base << ": every old file is let go";
    }
    for (const FakePlatform::Pending& member : run.platform.pending) {
        EXPECT_FALSE(member.open) << member.name << ": its file is set aside or dropped";
        EXPECT_FALSE(member.staged) << member.name << ": nothing is left set aside";
        EXPECT_FALSE(member.held || member.placed) << member.name << ": nothing is left held or placed";
    }
    return run;
}

// The events of one kind ("percent", "install"), in order.
std::vector<std::string> eventsOf(const ExtractionRun& run, const std::string& kind)
{
    std::vector<std::string> found;
    for (const std::string& event : run.platform.events) {
        if (event.rfind(kind + " ", 0) == 0) {
            found.push_back(event);
        }
    }
    return found;
}

std::vector<uint8_t> content(const std::string& seed, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed[i % seed.size()] + i / seed.size());
    }
    return bytes;
}

std::vector<TestMember> threeMembers()
{
    return {literalMember("game.exe", content("exe", 40), 100),
            literalMember("data\\maps.pak", content("maps", 150), 200),
            literalMember("readme.txt", content("txt", 20), 50)};
}

}  // namespace

TEST(ExtractArchive, InstallsEveryMemberOnceAllAreDecodedAndReportsProgressAfterEach)
{
    const std::vector<TestMember> members = threeMembers();
    ExtractionRun run = extractOn(buildRegion(members));

    EXPECT_EQ(run.result, 1);
    const std::vector<std::string> expected = {
        "percent 28",       "percent 85",             "percent 100",
        "install game.exe", "install data\\maps.pak", "install readme.txt"};
    EXPECT_EQ(run.platform.events, expected);
    EXPECT_EQ(run.platform.files["game.exe"], content("exe", 40));
    EXPECT_EQ(run.platform.files["data\\maps.pak"], content("maps", 150));
    EXPECT_EQ(run.platform.files["readme.txt"], content("txt", 20));
    // Each member is begun with its declared size.
    EXPECT_EQ(run.platform.begunSizes, (std::vector<size_t>{40, 150, 20}));
    EXPECT_STREQ(run.slots[1].name, "data\\maps.pak");
    EXPECT_EQ(run.slots[1].packedSize, 200u);
}

TEST(ExtractArchive, DecodesEachMemberFromItsOwnStartNotWhereTheLastStreamEnded)
{
    // Member 0 carries many bytes after its end marker; reading on from where the
    // decoder stopped would decode that padding as member 1.
    std::vector<TestMember> members = threeMembers();
    members[0] = literalMember("game.exe", content("exe", 3), 180);
    ExtractionRun run = extractOn(buildRegion(members));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.platform.files["data\\maps.pak"], content("maps", 150));
}

TEST(ExtractArchive, RejectsAWrongMemberCountBeforeWritingAnything)
{
    for (size_t count : {size_t{2}, size_t{4}, size_t{0}}) {
        SCOPED_TRACE(count);
        std::vector<TestMember> members = threeMembers();
        while (members.size() > count) {
            members.pop_back();
        }
        while (members.size() < count) {
            members.push_back(literalMember("extra.bin", content("x", 5)));
        }
        ExtractionRun run = extractOn(buildRegion(members));
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.events, std::vector<std::string>{"reject"});
        EXPECT_TRUE(run.platform.begunSizes.empty());
    }
}

TEST(ExtractArchive, RejectsADamagedDirectoryAsAWhole)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> region;
    };
    const std::vector<TestMember> good = threeMembers();
    std::vector<TestMember> lyingPacked = good;
    lyingPacked[2].packedSize += 1;  // the sizes no longer add up to the member data
    std::vector<TestMember> hugePacked = good;
    hugePacked[0].packedSize = 0xFFFFFF00u;  // sum wraps around 32 bits
    std::vector<TestMember> longName = good;
    longName[1].name = std::string(220, 'n');
    RegionOptions tooBig;
    tooBig.directorySizeDelta = 100000;
    RegionOptions tooSmall;
    tooSmall.directorySizeDelta = -9;  // entries then run past the directory
    RegionOptions below8;
    below8.directorySizeDelta = -static_cast<int64_t>(buildRegion(good).size());
    RegionOptions emptyNames;
    emptyNames.nameLengthOverride = 0;
    RegionOptions countHuge;
    countHuge.memberCountOverride = 0xFFFFFFFFll;

    std::vector<uint8_t> truncated = buildRegion(good);
    truncated.erase(truncated.begin(), truncated.begin() + 10);

    const Case cases[] = {
        {"directorySize beyond archiveLength", buildRegion(good, tooBig)},
        {"entries past the directory", buildRegion(good, tooSmall)},
        {"directorySize below its own fields", buildRegion(good, below8)},
        {"nameLength 0", buildRegion(good, emptyNames)},
        {"nameLength 220", buildRegion(longName)},
        {"packed sizes exceed the member data", buildRegion(lyingPacked)},
        {"packed sizes wrap around", buildRegion(hugePacked)},
        {"memberCount huge", buildRegion(good, countHuge)},
        {"region cut in front", truncated},
        {"region empty", {}},
        {"region of 3 bytes", {0x08, 0x00, 0x00}},
        {"directorySize only", {0x08, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRun run = extractOn(c.region);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.events, std::vector<std::string>{"reject"});
        EXPECT_TRUE(run.platform.begunSizes.empty());
    }
}

TEST(ExtractArchive, AcceptsANameOf219Bytes)
{
    std::vector<TestMember> members = threeMembers();
    members[2] = literalMember(std::string(219, 'a'), content("txt", 20), 50);
    ExtractionRun run = extractOn(buildRegion(members));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.platform.files[std::string(219, 'a')], content("txt", 20));
}

TEST(ExtractArchive, RefusesANameThatLeavesTheGameFolderButWritesTheOthers)
{
    const char* const hostile[] = {
        "..\\evil.dll", "data\\..\\..\\evil.dll", "\\windows\\evil.dll",
        "C:\\evil.dll", "c:evil.dll",           "../evil.dll",
        "data/../../evil.dll", "game.exe:stream", "..",
    };
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        std::vector<TestMember> members = threeMembers();
        members[1] = literalMember(name, content("maps", 150), 200);
        ExtractionRun run = extractOn(buildRegion(members));
        EXPECT_EQ(run.result, 0);
        const std::vector<std::string> expected = {"percent 28", "percent 85", "percent 100",
                                                   "install game.exe", "install readme.txt"};
        EXPECT_EQ(run.platform.events, expected);
        EXPECT_EQ(run.platform.files.count(name), 0u);
    }
}

TEST(ExtractArchive, InstallsNothingForAStreamThatDoesNotDecodeToItsSize)
{
    struct Case {
        const char* name;
        TestMember member;
    };
    TestMember longer = literalMember("data\\maps.pak", content("maps", 150), 200);
    longer.unpackedSize = 151;  // the stream ends one byte early
    TestMember shorter = literalMember("data\\maps.pak", content("maps", 150), 200);
    shorter.unpackedSize = 149;  // the stream would overflow the buffer
    TestMember empty = literalMember("data\\maps.pak", content("maps", 150), 200);
    empty.unpackedSize = 0;
    TestMember cut = literalMember("data\\maps.pak", content("maps", 150));
    cut.stream.resize(cut.stream.size() - 2);  // loses its end marker
    cut.packedSize = static_cast<uint32_t>(cut.stream.size());
    TestMember badOffset = {"data\\maps.pak",
                            StreamBuilder('a').gammaMatch(3, 0x40, 2).end().bytes(), 0, 10};
    badOffset.packedSize = static_cast<uint32_t>(badOffset.stream.size());

    const Case cases[] = {
        {"declared one byte longer", longer},
        {"declared one byte shorter", shorter},
        {"declared empty", empty},
        {"stream cut short", cut},
        {"match reaching before the first byte", badOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestMember> members = threeMembers();
        members[1] = c.member;
        ExtractionRun run = extractOn(buildRegion(members));
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files.count("data\\maps.pak"), 0u);
        EXPECT_EQ(run.platform.files["readme.txt"], content("txt", 20));
        EXPECT_EQ(eventsOf(run, "percent").size(), 3u);
        EXPECT_EQ(eventsOf(run, "percent").back(), "percent 100");
    }
}

namespace {

uint32_t crcOf(const std::vector<uint8_t>& bytes)
{
    return crc32Update(0, bytes.data(), bytes.size());
}

// The checksums of threeMembers() as the packing tool records them.
IntegrityBlock threeChecksums()
{
    IntegrityBlock block = {};
    block.libraryCrc = 0;
    block.memberCrc[0] = crcOf(content("exe", 40));
    block.memberCrc[1] = crcOf(content("maps", 150));
    block.memberCrc[2] = crcOf(content("txt", 20));
    block.archiveCrc = 0;
    block.payloadCrc = 0;
    return block;
}

// The three members of threeMembers() on a platform that `shape` sets up, with their
// checksums (the region's included) or without.
ExtractionRun extractThree(bool withChecksums, const PlatformShape& shape = {})
{
    const std::vector<uint8_t> region = buildRegion(threeMembers());
    IntegrityBlock checksums = threeChecksums();
    checksums.archiveCrc = crcOf(region);
    return extractOn(region, withChecksums ? &checksums : nullptr, shape);
}

}  // namespace

namespace {

// Files of the game folder that the three members of threeMembers() replace (not
// data\maps.pak, which is new), one of them read-only as files copied from a CD are (the
// fake platform leaves that to the worker).
std::map<std::string, std::vector<uint8_t>> oldGameFiles()
{
    return {{"game.exe", content("old exe", 70)}, {"readme.txt", content("old text", 9)}};
}

}  // namespace

TEST(ExtractArchive, WithoutChecksumsAMemberWhoseFileCannotBeWrittenFailsAlone)
{
    struct Case {
        const char* name;
        std::map<std::string, FailPoint> failing;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"first target cannot be replaced", {{"game.exe", FailAtBegin}}, {"data\\maps.pak", "readme.txt"}},
        {"first member's content cannot be written (full disk)", {{"game.exe", FailAtWrite}},
         {"data\\maps.pak", "readme.txt"}},
        {"first member's temporary file cannot be flushed", {{"game.exe", FailAtStage}},
         {"data\\maps.pak", "readme.txt"}},
        {"middle member's content cannot be written", {{"data\\maps.pak", FailAtWrite}},
         {"game.exe", "readme.txt"}},
        {"middle member cannot be moved into place", {{"data\\maps.pak", FailAtCommit}},
         {"game.exe", "readme.txt"}},
        {"last target cannot be replaced", {{"readme.txt", FailAtBegin}}, {"game.exe", "data\\maps.pak"}},
        {"last member's temporary file cannot be flushed", {{"readme.txt", FailAtStage}},
         {"game.exe", "data\\maps.pak"}},
        {"no file can be written", {{"game.exe", FailAtBegin}, {"data\\maps.pak", FailAtWrite},
                                    {"readme.txt", FailAtCommit}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRun run = extractThree(false, [&](FakePlatform& p) { p.failingFiles = c.failing; });
        EXPECT_EQ(run.result, 0);
        std::vector<std::string> written;
        for (const auto& file : run.platform.files) {
            written.push_back(file.first);
            EXPECT_EQ(file.second.size(), file.first == "game.exe" ? 40u : file.first == "readme.txt" ? 20u : 150u);
        }
        std::vector<std::string> expected = c.written;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);
        EXPECT_EQ(eventsOf(run, "percent"), (std::vector<std::string>{"percent 28", "percent 85", "percent 100"}));
        EXPECT_TRUE(eventsOf(run, "hold").empty()) << "member by member, nothing is held";
    }
}

TEST(ExtractArchive, WithChecksumsAFileThatCannotBeWrittenOrMovedChangesNoGameFile)
{
    // Whatever step fails, the game folder ends as it was: the members placed before the
    // failure are put back, last first, and nothing is kept. A member that cannot be
    // written ends the run at once: no later member is begun.
    struct Case {
        const char* name;
        std::map<std::string, FailPoint> failing;
        std::vector<std::string> commitEvents;  // hold, place and restore, in order
        size_t begun;
    };
    const std::vector<std::string> allHeld = {"hold game.exe", "hold data\\maps.pak", "hold readme.txt"};
    auto heldThen = [&](std::vector<std::string> then) {
        std::vector<std::string> events = allHeld;
        events.insert(events.end(), then.begin(), then.end());
        return events;
    };
    const Case cases[] = {
        {"first target cannot be replaced", {{"game.exe", FailAtBegin}}, {}, 0},
        {"first member's content cannot be written (full disk)", {{"game.exe", FailAtWrite}}, {}, 1},
        {"middle member's content cannot be written (full disk)", {{"data\\maps.pak", FailAtWrite}}, {}, 2},
        {"last member's temporary file cannot be flushed", {{"readme.txt", FailAtStage}}, {}, 3},
        {"first target is in use", {{"game.exe", FailAtHold}}, {"hold game.exe"}, 3},
        {"middle target is in use", {{"data\\maps.pak", FailAtHold}}, {"hold game.exe", "hold data\\maps.pak"}, 3},
        {"last target is in use", {{"readme.txt", FailAtHold}}, allHeld, 3},
        {"first member cannot be moved into place", {{"game.exe", FailAtCommit}}, heldThen({"place game.exe"}), 3},
        {"middle member cannot be moved into place", {{"data\\maps.pak", FailAtCommit}},
         heldThen({"place game.exe", "place data\\maps.pak", "restore game.exe"}), 3},
        {"last member cannot be moved into place", {{"readme.txt", FailAtCommit}},
         heldThen({"place game.exe", "place data\\maps.pak", "place readme.txt", "restore data\\maps.pak",
                   "restore game.exe"}),
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRun run = extractThree(true, [&](FakePlatform& p) {
            p.failingFiles = c.failing;
            p.files = oldGameFiles();
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files, oldGameFiles()) << "the game folder as it was, no backup left";
        std::vector<std::string> commitEvents;
        for (const std::string& event : run.platform.events) {
            if (event.rfind("percent ", 0) != 0) {
                commitEvents.push_back(event);
            }
        }
        EXPECT_EQ(commitEvents, c.commitEvents);
        EXPECT_EQ(run.platform.begunSizes.size(), c.begun);
    }
}

TEST(ExtractArchive, WithChecksumsAnOldFileThatCannotBePutBackLeavesTheOthersRestored)
{
    // The last move fails and the middle member's old file cannot be put back: the first
    // is restored all the same, and the middle one's old file stays under its backup name.
    ExtractionRun run = extractThree(true, [](FakePlatform& p) {
        p.files = oldGameFiles();
        p.files["data\\maps.pak"] = content("old maps", 33);
        p.failingFiles = {{"readme.txt", FailAtCommit}, {"data\\maps.pak", FailAtRestore}};
    });
    EXPECT_EQ(run.result, 0);
    std::map<std::string, std::vector<uint8_t>> expected = oldGameFiles();
    expected[backupOf("data\\maps.pak")] = content("old maps", 33);
    EXPECT_EQ(run.platform.files, expected);
    EXPECT_EQ(eventsOf(run, "restore"),
              (std::vector<std::string>{"restore data\\maps.pak", "restore game.exe"}));
}

TEST(ExtractArchive, WithChecksumsEveryTargetIsHeldBeforeTheFirstMoveAndKeptOnlyOnceAllAreIn)
{
    ExtractionRun run = extractThree(true, [](FakePlatform& p) { p.files = oldGameFiles(); });
    EXPECT_EQ(run.result, 1);
    const std::vector<std::string> expected = {
        "percent 28",           "percent 85",           "percent 100",
        "hold game.exe",        "hold data\\maps.pak",  "hold readme.txt",
        "place game.exe",       "place data\\maps.pak", "place readme.txt",
        "install game.exe",     "install data\\maps.pak", "install readme.txt"};
    EXPECT_EQ(run.platform.events, expected);
    const std::map<std::string, std::vector<uint8_t>> files = {{"game.exe", content("exe", 40)},
                                                               {"data\\maps.pak", content("maps", 150)},
                                                               {"readme.txt", content("txt", 20)}};
    EXPECT_EQ(run.platform.files, files) << "every file new, no backup left";
}

TEST(ExtractArchive, WithoutMemoryNothingIsInstalledAndTheArchiveIsNotCalledDamaged)
{
    // A patch too big for the address space of this process: the run fails before any
    // game file changes, and no "damaged archive" message is shown for it. The views are:
    // 0 the directory's size, 1 the directory, 2-4 the members' streams.
    struct Case {
        const char* name;
        bool noBuffer;
        size_t failViewsFrom;
    };
    const Case cases[] = {
        {"no decoding buffer", true, SIZE_MAX},
        {"no view of the first member's stream", false, 2},
        {"no view of the middle member's stream", false, 3},
        {"no view of the last member's stream", false, 4},
        {"no view of the directory", false, 1},
        {"no view of the region's end", false, 0},
    };
    for (const bool withChecksums : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withChecksums ? ", with checksums" : ""));
            ExtractionRun run = extractThree(withChecksums, [&](FakePlatform& p) {
                p.noBuffer = c.noBuffer;
                p.failViewsFrom = c.failViewsFrom;
            });
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(run.platform.files.empty());
            EXPECT_EQ(eventsOf(run, "install"), std::vector<std::string>{});
            EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "reject"), 0);
        }
    }
}

TEST(ExtractArchive, ViewsTheRegionAPieceAtATime)
{
    // The members' streams are viewed one at a time, each exactly, and the region whole
    // never: what a 32-bit process must be able to map is one member's stream.
    std::vector<TestMember> members = threeMembers();
    IntegrityBlock checksums = threeChecksums();
    checksums.archiveCrc = crcOf(buildRegion(members));
    for (const IntegrityBlock* given : {static_cast<const IntegrityBlock*>(nullptr),
                                        static_cast<const IntegrityBlock*>(&checksums)}) {
        SCOPED_TRACE(given != nullptr ? "with checksums" : "without checksums");
        const std::vector<uint8_t> region = buildRegion(members);
        ExtractionRun run = extractOn(region, given);
        ASSERT_EQ(run.result, 1);
        const uint32_t length = static_cast<uint32_t>(region.size());
        const uint32_t directory = 350;  // the directory's magic, right after the member data
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {length - 4, 4}, {directory, length - directory}, {0, 100}, {100, 200}, {300, 50}};
        EXPECT_EQ(run.platform.viewed, expected);
    }
}

TEST(ExtractArchive, WithChecksumsDecodesEachMemberOnceAndInstallsOnlyWhenAllAreSound)
{
    ExtractionRun run = extractThree(true);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(eventsOf(run, "percent"), (std::vector<std::string>{"percent 28", "percent 85", "percent 100"}));
    EXPECT_EQ(eventsOf(run, "install"),
              (std::vector<std::string>{"install game.exe", "install data\\maps.pak", "install readme.txt"}));
    EXPECT_EQ(run.platform.files["data\\maps.pak"], content("maps", 150));
    // Each member is decoded once, checked where it lies and set aside.
    EXPECT_EQ(run.platform.begunSizes, (std::vector<size_t>{40, 150, 20}));
}

TEST(ExtractArchive, WithChecksumsAnUnsoundMemberInstallsNothingAtAll)
{
    struct Case {
        const char* name;
        size_t member;
        uint32_t crcChange;          // xor-ed into the member's recorded checksum
        bool cutStream;              // the member's stream loses its end marker
        bool refuseName;             // the platform refuses the member's name
        uint32_t archiveCrcChange;   // xor-ed into the region's recorded checksum
    };
    const Case cases[] = {
        {"the stored region's checksum differs", 0, 0, false, false, 4},
        {"first member's checksum differs", 0, 1, false, false, 0},
        {"second member's checksum differs", 1, 0x80000000u, false, false, 0},
        {"last member's checksum differs", 2, 0xFFFFFFFFu, false, false, 0},
        {"last member's stream is cut short", 2, 0, true, false, 0},
        {"last member's name is a device on this system", 2, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestMember> members = threeMembers();
        if (c.cutStream) {
            members[c.member] = literalMember(members[c.member].name, content("txt", 20));
            members[c.member].stream.resize(members[c.member].stream.size() - 2);
            members[c.member].packedSize = static_cast<uint32_t>(members[c.member].stream.size());
        }
        IntegrityBlock checksums = threeChecksums();
        checksums.memberCrc[c.member] ^= c.crcChange;
        checksums.archiveCrc = crcOf(buildRegion(members)) ^ c.archiveCrcChange;
        ExtractionRun run = extractOn(buildRegion(members), &checksums, [&](FakePlatform& p) {
            if (c.refuseName) {
                p.refusedNames.push_back(members[c.member].name);
            }
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(eventsOf(run, "install"), std::vector<std::string>{}) << "nothing installed";
        EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "reject"), 0);
        EXPECT_TRUE(run.platform.files.empty());
        // The bar moves only for the members handled before the damaged one.
        EXPECT_EQ(eventsOf(run, "percent").size(), c.archiveCrcChange != 0 ? 3u : c.member);
    }
}

TEST(ExtractArchive, WithChecksumsEverySingleByteFlipInAMemberStreamIsCaught)
{
    // A literal stream and streams the packer wrote, full of matches: a flip in a literal
    // decodes to the right length with one wrong byte, which only the checksum sees; a
    // flip in a tag byte or a match often still decodes to the right length too.
    std::vector<TestMember> members = threeMembers();
    members[0] = literalMember("game.exe", content("exe", 40));  // no padding after its end
    std::vector<uint8_t> data[ArchiveMemberCount] = {content("exe", 40), {}, {}};
    for (size_t i = 0; i < 300; ++i) {
        data[1].push_back(static_cast<uint8_t>("maps and more maps "[i % 19] + (i / 97)));
        data[2].push_back(static_cast<uint8_t>((i * i) % 7 + 'a'));
    }
    IntegrityBlock checksums = threeChecksums();
    for (size_t k = 1; k < ArchiveMemberCount; ++k) {
        members[k].stream = packStream(data[k].data(), data[k].size(), PackLevel::Best);
        members[k].packedSize = static_cast<uint32_t>(members[k].stream.size());
        members[k].unpackedSize = static_cast<uint32_t>(data[k].size());
        checksums.memberCrc[k] = crcOf(data[k]);
    }
    checksums.archiveCrc = crcOf(buildRegion(members));
    {
        ExtractionRun sound = extractOn(buildRegion(members), &checksums);
        ASSERT_EQ(sound.result, 1) << "the unflipped streams install";
        ASSERT_EQ(sound.platform.files["readme.txt"], data[2]);
    }

    const std::vector<uint8_t> region = buildRegion(members);
    size_t start = 0;
    size_t flips = 0;
    size_t sameOutput = 0;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        for (size_t at = start; at < start + members[k].packedSize; ++at) {
            for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                // Streams viewed whole, and a few windows at a time.
                for (uint32_t window : {static_cast<uint32_t>(UnpackViewWindow), static_cast<uint32_t>(UnpackWindowMin)}) {
                    SCOPED_TRACE("member " + std::to_string(k) + ", byte " + std::to_string(at - start) +
                                 " ^ " + std::to_string(mask) + ", window " + std::to_string(window));
                    std::vector<uint8_t> damaged = region;
                    damaged[at] ^= mask;
                    ++flips;
                    ExtractionRun run = extractOn(damaged, &checksums, [&](FakePlatform& p) {
                        p.window = window;
                    });
                    EXPECT_EQ(run.result, 0);
                    EXPECT_TRUE(run.platform.files.empty());

                    // The members' own checksums, on their own, let through only damage
                    // that decodes to exactly the right bytes (an unused tag bit, the end
                    // marker's last bit): never a wrong byte on the disk.
                    IntegrityBlock membersOnly = checksums;
                    membersOnly.archiveCrc = crcOf(damaged);
                    ExtractionRun second = extractOn(damaged, &membersOnly, [&](FakePlatform& p) {
                        p.window = window;
                    });
                    if (second.result != 0) {
                        ++sameOutput;
                        EXPECT_EQ(second.platform.files["game.exe"], data[0]);
                        EXPECT_EQ(second.platform.files["data\\maps.pak"], data[1]);
                        EXPECT_EQ(second.platform.files["readme.txt"], data[2]);
                    } else {
                        EXPECT_TRUE(second.platform.files.empty());
                    }
                }
            }
        }
        start += members[k].packedSize;
    }
    EXPECT_GT(flips, 2u * 3u * 60u);
    EXPECT_LT(sameOutput, flips / 10) << "the member checksums catch nearly every flip";
}

TEST(ExtractArchive, ANameThatReachesAnEarlierMembersFileIsUnsound)
{
    // Two members of one file would have the second replace the first: the second is
    // refused as a bad name is, member by member, and with checksums nothing is installed.
    struct Case {
        const char* name;
        std::string first;
        std::string last;
    };
    const Case cases[] = {
        {"case", "game.exe", "GAME.EXE"},
        {"Cyrillic case (code page 1251)", "\xE6.txt", "\xC6.TXT"},
        {"separators", "data\\x.pak", "data/x.pak"},
        {"a file and a folder", "game.exe", "game.exe\\readme.txt"},
        {"a short name", "longfilename.txt", "LONGFI~1.TXT"},
    };
    for (const Case& c : cases) {
        for (const bool withChecksums : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withChecksums ? ", with checksums" : ""));
            std::vector<TestMember> members = threeMembers();
            members[0].name = c.first;
            members[2].name = c.last;
            const std::vector<uint8_t> region = buildRegion(members);
            IntegrityBlock checksums = threeChecksums();
            checksums.archiveCrc = crcOf(region);
            ExtractionRun run = extractOn(region, withChecksums ? &checksums : nullptr);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.platform.files.count(members[2].name), 0u);
            EXPECT_EQ(run.platform.begunSizes.size(), 2u) << "no file begun for the second name";
            if (withChecksums) {
                EXPECT_TRUE(run.platform.files.empty());
            } else {
                EXPECT_EQ(run.platform.files[members[0].name], content("exe", 40));
            }
        }
    }
}

TEST(ExtractArchive, ANameThePlatformRefusesFailsThatMemberAlone)
{
    // Without checksums the member is refused as a bad name would be; the others are
    // still installed.
    ExtractionRun run = extractOn(buildRegion(threeMembers()), nullptr,
                                  [](FakePlatform& p) { p.refusedNames.push_back("data\\maps.pak"); });
    EXPECT_EQ(run.result, 0);
    const std::vector<std::string> expected = {"percent 28", "percent 85", "percent 100",
                                               "install game.exe", "install readme.txt"};
    EXPECT_EQ(run.platform.events, expected);
    EXPECT_EQ(run.platform.begunSizes, (std::vector<size_t>{40, 20})) << "no file begun for it";
}

namespace {

// Three members whose streams span many windows of the sizes the tests below use: text
// packed at the best level, literals padded after their end marker, and bytes of little
// pattern packed at the fast level; with the checksums the packing tool would record.
struct WindowedArchive {
    std::vector<TestMember> members;
    std::vector<uint8_t> data[ArchiveMemberCount];
    IntegrityBlock checksums = {};
    std::vector<uint8_t> region;
};

WindowedArchive windowedArchive()
{
    WindowedArchive a;
    for (size_t i = 0; i < 6000; ++i) {
        a.data[0].push_back(static_cast<uint8_t>("the game file and the patch "[i % 28] + (i / 700)));
    }
    a.data[1] = content("maps", 1500);
    for (size_t i = 0; i < 900; ++i) {
        a.data[2].push_back(static_cast<uint8_t>((i * 2654435761u) >> 13));
    }
    a.members = {{"game.exe", packStream(a.data[0].data(), a.data[0].size(), PackLevel::Best), 0, 6000},
                 literalMember("data\\maps.pak", a.data[1], 2500),
                 {"readme.txt", packStream(a.data[2].data(), a.data[2].size(), PackLevel::Fast), 0, 900}};
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        a.members[k].packedSize = static_cast<uint32_t>(a.members[k].stream.size());
        a.checksums.memberCrc[k] = crcOf(a.data[k]);
    }
    a.checksums.libraryCrc = 0;
    a.checksums.payloadCrc = 0;
    a.region = buildRegion(a.members);
    a.checksums.archiveCrc = crcOf(a.region);
    return a;
}

const uint32_t kSmallWindows[] = {static_cast<uint32_t>(UnpackWindowMin), UnpackWindowMin + 1, 100, 333, 1000, 4096};

// The views of member k's stream, in order: [offset, offset + size) inside it.
std::vector<std::pair<uint32_t, uint32_t>> viewsOfMember(const ExtractionRun& run,
                                                         const std::vector<TestMember>& members,
                                                         size_t k)
{
    uint32_t start = 0;
    for (size_t i = 0; i < k; ++i) start += members[i].packedSize;
    std::vector<std::pair<uint32_t, uint32_t>> found;
    for (const auto& view : run.platform.viewed) {
        if (view.first >= start && view.first < start + members[k].packedSize) {
            found.push_back(view);
        }
    }
    return found;
}

}  // namespace

TEST(ExtractArchive, DecodesStreamsLongerThanTheWindowAWindowAtATime)
{
    const WindowedArchive a = windowedArchive();
    for (const bool withChecksums : {false, true}) {
        for (uint32_t window : kSmallWindows) {
            SCOPED_TRACE(std::to_string(window) + (withChecksums ? ", with checksums" : ""));
            ExtractionRun run = extractOn(a.region, withChecksums ? &a.checksums : nullptr, [&](FakePlatform& p) {
                p.window = window;
            });
            ASSERT_EQ(run.result, 1);
            EXPECT_EQ(run.platform.files["game.exe"], a.data[0]);
            EXPECT_EQ(run.platform.files["data\\maps.pak"], a.data[1]);
            EXPECT_EQ(run.platform.files["readme.txt"], a.data[2]);
            EXPECT_EQ(run.platform.begunSizes, (std::vector<size_t>{6000, 1500, 900}));

            uint32_t start = 0;
            for (size_t k = 0; k < ArchiveMemberCount; ++k) {
                SCOPED_TRACE(k);
                const auto views = viewsOfMember(run, a.members, k);
                ASSERT_FALSE(views.empty());
                EXPECT_EQ(views.front().first, start) << "the first window begins at the stream's start";
                if (a.members[k].packedSize > window) {
                    EXPECT_GT(views.size(), 1u);
                }
                // Each window begins inside the one before (where the decoder stopped) or,
                // past the stream's end marker, right after it; none is seen twice.
                for (size_t i = 1; i < views.size(); ++i) {
                    EXPECT_GT(views[i].first, views[i - 1].first);
                    EXPECT_LE(views[i].first, views[i - 1].first + views[i - 1].second);
                }
                // The region's checksum needs every byte, the padding after the end marker too.
                if (withChecksums) {
                    EXPECT_EQ(views.back().first + views.back().second, start + a.members[k].packedSize);
                }
                start += a.members[k].packedSize;
            }
        }
    }
}

TEST(ExtractArchive, DecodesThroughABufferOfAnySizeReadingFarMatchesBackFromTheFile)
{
    // The members' matches reach back up to 28 bytes and more: a buffer that keeps less
    // has them read from what was written; one larger than a member never fills.
    const WindowedArchive a = windowedArchive();
    struct Shape {
        uint32_t size;
        uint32_t keep;
        bool readsBack;
    };
    const Shape shapes[] = {{static_cast<uint32_t>(UnpackBufferMin), 0, true},
                            {static_cast<uint32_t>(UnpackBufferMin), 32, true},
                            {100, 50, true},
                            {1000, 17, true},
                            {6000, 3000, false}};
    for (const bool withChecksums : {false, true}) {
        for (const Shape& shape : shapes) {
            for (uint32_t window : {static_cast<uint32_t>(UnpackWindowMin), 4096u}) {
                SCOPED_TRACE(testing::Message() << "buffer " << shape.size << ", keep " << shape.keep << ", window "
                                                << window << (withChecksums ? ", with checksums" : ""));
                ExtractionRun run = extractOn(a.region, withChecksums ? &a.checksums : nullptr, [&](FakePlatform& p) {
                    p.window = window;
                    p.bufferSize = shape.size;
                    p.bufferKeep = shape.keep;
                });
                ASSERT_EQ(run.result, 1);
                EXPECT_EQ(run.platform.files["game.exe"], a.data[0]);
                EXPECT_EQ(run.platform.files["data\\maps.pak"], a.data[1]);
                EXPECT_EQ(run.platform.files["readme.txt"], a.data[2]);
                EXPECT_EQ(run.platform.readsBack > 0, shape.readsBack) << run.platform.readsBack << " reads back";
            }
        }
    }
}

TEST(ExtractArchive, AMemberWhoseFileCannotBeReadBackFails)
{
    // Not damage: the archive is not called damaged. Member by member the others are
    // installed; with checksums none is.
    const WindowedArchive a = windowedArchive();
    for (const bool withChecksums : {false, true}) {
        SCOPED_TRACE(withChecksums ? "with checksums" : "without");
        ExtractionRun run = extractOn(a.region, withChecksums ? &a.checksums : nullptr,
                                      [&](FakePlatform& p) { p.failingFiles = {{"game.exe", FailAtRead}}; });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files.count("game.exe"), 0u);
        if (withChecksums) {
            EXPECT_TRUE(run.platform.files.empty());
        } else {
            EXPECT_EQ(run.platform.files["data\\maps.pak"], a.data[1]);
            EXPECT_EQ(run.platform.files["readme.txt"], a.data[2]);
        }
        EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "reject"), 0);
    }
}

TEST(ExtractArchive, TheBarMovesWithinAMemberOfManyWindows)
{
    // Within a member the bar moves by whole percents as its windows are decoded, never
    // back and never past the share at the member's end; after each member it stands at
    // that share as it always has.
    const WindowedArchive a = windowedArchive();
    ExtractionRun run = extractOn(a.region, &a.checksums, [&](FakePlatform& p) {
        p.window = static_cast<uint32_t>(UnpackWindowMin);
    });
    ASSERT_EQ(run.result, 1);
    const std::vector<std::string> percents = eventsOf(run, "percent");
    std::vector<unsigned> values;
    for (const std::string& event : percents) {
        values.push_back(static_cast<unsigned>(std::stoul(event.substr(8))));
    }
    EXPECT_GT(values.size(), 50u) << "the bar moves within the members";
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a percent twice";
    const uint32_t total = a.members[0].packedSize + a.members[1].packedSize + a.members[2].packedSize;
    uint32_t done = 0;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        done += a.members[k].packedSize;
        const std::string stop = "percent " + std::to_string(progressPercent(done, total));
        EXPECT_NE(std::find(percents.begin(), percents.end(), stop), percents.end()) << stop;
    }
    EXPECT_EQ(percents.back(), "percent 100");
}

TEST(ExtractArchive, AWindowThatCannotBeViewedMidStreamIsNoRoom)
{
    // Out of address space in the middle of a member: the run fails before any game file
    // changes, the member's block is given back, and the archive is not called damaged.
    const WindowedArchive a = windowedArchive();
    for (const bool withChecksums : {false, true}) {
        ExtractionRun sound = extractOn(a.region, withChecksums ? &a.checksums : nullptr, [&](FakePlatform& p) {
            p.window = 100;
        });
        ASSERT_EQ(sound.result, 1);
        // Views 0 and 1 are the directory's.
        for (size_t failing = 2; failing < sound.platform.viewed.size(); failing += 5) {
            SCOPED_TRACE(std::to_string(failing) + (withChecksums ? ", with checksums" : ""));
            ExtractionRun run = extractOn(a.region, withChecksums ? &a.checksums : nullptr, [&](FakePlatform& p) {
                p.window = 100;
                p.failViewsFrom = failing;
            });
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(run.platform.files.empty());
            EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "reject"), 0);
        }
    }
}

TEST(ExtractArchive, WithChecksumsAMemberThatCannotBeBegunEndsTheRunBeforeTheNextIsRead)
{
    const WindowedArchive a = windowedArchive();
    for (uint32_t window : kSmallWindows) {
        SCOPED_TRACE(window);
        ExtractionRun run = extractOn(a.region, &a.checksums, [&](FakePlatform& p) {
            p.window = window;
            p.failingFiles = {{"data\\maps.pak", FailAtBegin}};
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_TRUE(run.platform.files.empty());
        EXPECT_TRUE(viewsOfMember(run, a.members, 1).empty());
        EXPECT_TRUE(viewsOfMember(run, a.members, 2).empty());
        EXPECT_EQ(run.platform.begunSizes, std::vector<size_t>{6000});
    }
}

TEST(ExtractArchive, WithChecksumsADamagedStreamInstallsNothingWhateverTheWindow)
{
    // A fault deep inside a long stream (a match reaching before the first byte, a gamma
    // value past 32 bits, a cut) is met in some window past the first.
    const WindowedArchive good = windowedArchive();
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
    };
    const std::vector<uint8_t>& longLiterals = good.data[1];
    auto literalsThen = [&](const std::function<void(StreamBuilder&)>& fault) {
        StreamBuilder b(longLiterals[0]);
        for (size_t i = 1; i < 1000; ++i) b.literal(longLiterals[i]);
        fault(b);
        for (size_t i = 1000; i < longLiterals.size(); ++i) b.literal(longLiterals[i]);
        return b.end().bytes();
    };
    std::vector<uint8_t> cut = good.members[1].stream;
    cut.resize(1400);
    const Case cases[] = {
        {"match before the first byte", literalsThen([](StreamBuilder& b) { b.gammaMatch(40, 0, 2); })},
        {"repeat before any offset", literalsThen([](StreamBuilder& b) { b.repeat(3); })},
        {"gamma value over 32 bits", literalsThen([](StreamBuilder& b) {
             b.bit(1).bit(0);
             for (int i = 0; i < 33; ++i) b.bit(1).bit(1);
             b.bit(0).bit(0);
         })},
        {"stream cut short", cut},
    };
    for (const Case& c : cases) {
        for (uint32_t window : kSmallWindows) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            WindowedArchive a = good;
            a.members[1].stream = c.stream;
            a.members[1].packedSize = static_cast<uint32_t>(c.stream.size());
            a.region = buildRegion(a.members);
            a.checksums.archiveCrc = crcOf(a.region);
            ExtractionRun run = extractOn(a.region, &a.checksums, [&](FakePlatform& p) { p.window = window; });
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(run.platform.files.empty());
            EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "reject"), 0);
        }
    }
}

namespace {

// ---- members coded against the player's old files, and stored members -------------------

// Bytes of little pattern, different for each seed.
std::vector<uint8_t> noise(uint32_t seed, size_t length)
{
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// A new release of `old`, as a game's files change: a stretch inserted (what follows is
// shifted), every 61st byte changed by the same small amount (moved addresses), a run
// of new bytes, and the end cut off.
std::vector<uint8_t> nextRelease(const std::vector<uint8_t>& old, uint32_t seed)
{
    std::vector<uint8_t> bytes(old.begin(), old.begin() + old.size() / 3);
    const std::vector<uint8_t> inserted = noise(seed, 77);
    bytes.insert(bytes.end(), inserted.begin(), inserted.end());
    bytes.insert(bytes.end(), old.begin() + old.size() / 3, old.end() - old.size() / 10);
    for (size_t i = 0; i < bytes.size(); i += 61) {
        bytes[i] = static_cast<uint8_t>(bytes[i] + 4);
    }
    const std::vector<uint8_t> fresh = noise(seed + 1, 300);
    std::copy(fresh.begin(), fresh.end(), bytes.begin() + bytes.size() / 2);
    return bytes;
}

struct CodedMember {
    std::string name;
    uint32_t coding;
    std::vector<uint8_t> old;  // the game file it replaces; empty: none
    std::vector<uint8_t> data;
};

// A patch of three members, each coded as it says, with the checksums the packing tool
// records; the game folder holds the old files.
struct CodedArchive {
    std::vector<CodedMember> coded;
    std::vector<TestMember> members;
    IntegrityBlock checksums = {};
    std::vector<uint8_t> region;
    std::map<std::string, std::vector<uint8_t>> gameFiles;
};

CodedArchive codedArchive(const std::vector<CodedMember>& coded)
{
    CodedArchive a;
    a.coded = coded;
    PackOptions options;
    options.level = PackLevel::Fast;
    options.threads = 1;
    for (size_t k = 0; k < coded.size(); ++k) {
        const CodedMember& c = coded[k];
        std::vector<uint8_t> stream;
        if (c.coding == CodingStored) {
            stream = c.data;
        } else if (c.coding == CodingDeltaProgram) {
            stream = deltaPackProgram(c.old.data(), c.old.size(), c.data.data(), c.data.size(), options);
        } else if (c.coding == CodingDeltaWithBase) {
            std::vector<uint8_t> joined = c.old;
            joined.insert(joined.end(), c.data.begin(), c.data.end());
            stream = packStreamWithBase(joined.data(), c.old.size(), joined.size(), options);
        } else {
            stream = packStream(c.data.data(), c.data.size(), options);
        }
        a.members.push_back({c.name, stream, static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(c.data.size())});
        a.checksums.memberCrc[k] = crcOf(c.data);
        a.checksums.codings[k].coding = c.coding;
        if (codingIsDelta(c.coding)) {
            a.checksums.codings[k].baseSize = static_cast<uint32_t>(c.old.size());
            a.checksums.codings[k].baseCrc = crcOf(c.old);
        }
        if (!c.old.empty()) {
            a.gameFiles[c.name] = c.old;
        }
    }
    a.region = buildRegion(a.members);
    a.checksums.archiveCrc = crcOf(a.region);
    return a;
}

// game.exe as a program against its old file, a movie stored, units.cfg as a stream with
// the old file as its history.
CodedArchive threeCodings()
{
    const std::vector<uint8_t> oldExe = noise(1, 20000);
    std::vector<uint8_t> oldCfg;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "unit" + std::to_string(i * 7 % 113) + "=" + std::to_string(i * i % 977) + "\r\n";
        oldCfg.insert(oldCfg.end(), line.begin(), line.end());
    }
    return codedArchive({{"game.exe", CodingDeltaProgram, oldExe, nextRelease(oldExe, 2)},
                         {"data\\movie.bik", CodingStored, {}, noise(3, 3000)},
                         {"data\\units.cfg", CodingDeltaWithBase, oldCfg, nextRelease(oldCfg, 4)}});
}

ExtractionRun extractCoded(const CodedArchive& a, const PlatformShape& shape = {},
                           const IntegrityBlock* checksums = nullptr)
{
    return extractOn(a.region, checksums != nullptr ? checksums : &a.checksums, [&](FakePlatform& p) {
        p.files = a.gameFiles;
        p.bufferSize = UnpackDecodeBuffer;
        p.bufferKeep = UnpackDecodeKeep;
        if (shape) {
            shape(p);
        }
    });
}

size_t eventIndex(const ExtractionRun& run, const std::string& event)
{
    const auto found = std::find(run.platform.events.begin(), run.platform.events.end(), event);
    EXPECT_NE(found, run.platform.events.end()) << event;
    return static_cast<size_t>(found - run.platform.events.begin());
}

}  // namespace

TEST(ExtractArchive, DeltaStoredAndPackedMembersInstallTogetherWhateverTheWindowAndBuffer)
{
    const CodedArchive three = threeCodings();
    // The stream with a base first, through a small buffer: its matches reach back into
    // the old file and into what was written.
    CodedArchive small = codedArchive({three.coded[2], three.coded[1],
                                       {"readme.txt", CodingPacked, {}, content("txt", 5000)}});
    struct Case {
        const char* name;
        const CodedArchive* archive;
        uint32_t window;
        uint32_t bufferSize;
        uint32_t bufferKeep;
    };
    const Case cases[] = {
        {"whole windows", &three, UnpackViewWindow, UnpackDecodeBuffer, UnpackDecodeKeep},
        {"windows of 64", &three, static_cast<uint32_t>(UnpackWindowMin), UnpackDecodeBuffer, UnpackDecodeKeep},
        {"windows of 333", &three, 333, UnpackDecodeBuffer, UnpackDecodeKeep},
        {"windows of 4096", &three, 4096, UnpackDecodeBuffer, UnpackDecodeKeep},
        {"a small buffer", &small, 1000, 4096, 1024},
        {"the smallest buffer", &small, static_cast<uint32_t>(UnpackWindowMin), static_cast<uint32_t>(UnpackBufferMin),
         static_cast<uint32_t>(UnpackKeepMin)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodedArchive& a = *c.archive;
        ExtractionRun run = extractCoded(a, [&](FakePlatform& p) {
            p.window = c.window;
            p.bufferSize = c.bufferSize;
            p.bufferKeep = c.bufferKeep;
        });
        ASSERT_EQ(run.result, 1);
        for (const CodedMember& member : a.coded) {
            EXPECT_EQ(run.platform.files[member.name], member.data) << member.name;
            EXPECT_EQ(run.platform.files.count(member.name + ".before-patch"), 0u) << member.name;
        }
        EXPECT_EQ(run.platform.files.size(), 3u);
        // Every old file is checked before the first member is decoded, read in windows,
        // and let go before the first target is held.
        const size_t firstPercent = eventIndex(run, eventsOf(run, "percent").front());
        const size_t firstHold = eventIndex(run, "hold " + a.coded[0].name);
        for (const CodedMember& member : a.coded) {
            if (!member.old.empty()) {
                EXPECT_LT(eventIndex(run, "base " + member.name), firstPercent);
                EXPECT_LT(eventIndex(run, "release " + member.name), firstHold);
            }
        }
        for (const auto& view : run.platform.baseViewed) {
            EXPECT_EQ(view.first % std::max<uint32_t>(c.window, UnpackWindowMin), 0u) << "views begin at whole windows";
        }
        // Past the checks' views, matches read the old files.
        size_t checkViews = 0;
        for (const CodedMember& member : a.coded) {
            const uint32_t window = std::max<uint32_t>(c.window, UnpackWindowMin);
            checkViews += (member.old.size() + window - 1) / window;
        }
        EXPECT_GT(run.platform.baseViewed.size(), checkViews);
        // The bar moves by packed bytes, over every coding.
        EXPECT_EQ(eventsOf(run, "percent").back(), "percent 100");
    }
}

TEST(ExtractArchive, AMissingOrDifferentOldFileChangesNothingAndDecodesNothing)
{
    const CodedArchive a = threeCodings();
    struct Case {
        const char* name;
        PlatformShape shape;
    };
    const Case cases[] = {
        {"first old file missing", [](FakePlatform& p) { p.files.erase("game.exe"); }},
        {"last old file missing", [](FakePlatform& p) { p.files.erase("data\\units.cfg"); }},
        {"one byte edited", [](FakePlatform& p) { p.files["data\\units.cfg"][2500] ^= 0x20; }},
        {"last byte edited", [](FakePlatform& p) { p.files["game.exe"].back() ^= 1; }},
        {"one byte longer", [](FakePlatform& p) { p.files["game.exe"].push_back(0); }},
        {"one byte shorter", [](FakePlatform& p) { p.files["data\\units.cfg"].pop_back(); }},
        {"a folder or a link", [](FakePlatform& p) { p.refusedBases = {"data\\units.cfg"}; }},
        {"unreadable", [](FakePlatform& p) { p.failBaseViewsFrom = 0; }},
        {"unreadable past its first window",
         [](FakePlatform& p) {
             p.window = 4096;
             p.failBaseViewsFrom = 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::vector<uint8_t>> before;
        ExtractionRun run = extractCoded(a, [&](FakePlatform& p) {
            c.shape(p);
            before = p.files;
        });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files, before) << "the game folder is as it was";
        EXPECT_TRUE(run.platform.begunSizes.empty()) << "no member is decoded";
        EXPECT_TRUE(eventsOf(run, "percent").empty());
        EXPECT_TRUE(std::find(run.platform.events.begin(), run.platform.events.end(), "reject") ==
                    run.platform.events.end())
            << "the archive is not called damaged";
    }
}

TEST(ExtractArchive, ADamagedDeltaOrAnOldFileThatFailsAReadInstallsNothing)
{
    const CodedArchive a = threeCodings();
    const size_t checkViews = 2;  // the two old files' checks, each one window
    int cases = 0;
    int sameOutput = 0;
    for (size_t k : {size_t{0}, size_t{2}}) {
        uint32_t start = 0;
        for (size_t i = 0; i < k; ++i) start += a.members[i].packedSize;
        const uint32_t packed = a.members[k].packedSize;
        for (uint32_t at : {0u, 1u, packed / 3, packed / 2, packed - 2}) {
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                SCOPED_TRACE(std::to_string(k) + " at " + std::to_string(at) + " flip " + std::to_string(flip));
                CodedArchive damaged = a;
                damaged.region[start + at] ^= flip;
                // The region's checksum made to match: the decoder and the member's checksum see it.
                ExtractionRun run = extractCoded(damaged);
                EXPECT_EQ(run.result, 0);
                EXPECT_EQ(run.platform.files, a.gameFiles);
                // The region's checksum made to match: the decoder and the member's
                // checksum see the damage, unless it decodes to the very same bytes.
                damaged.checksums.archiveCrc = crcOf(damaged.region);
                run = extractCoded(damaged);
                if (run.result == 1) {
                    EXPECT_EQ(run.platform.files[a.coded[k].name], a.coded[k].data);
                    ++sameOutput;
                } else {
                    EXPECT_EQ(run.platform.files, a.gameFiles);
                }
                ++cases;
            }
        }
    }
    EXPECT_LT(sameOutput, cases / 5);
    for (size_t failing : {checkViews, checkViews + 1}) {
        SCOPED_TRACE("old file view " + std::to_string(failing) + " fails");
        ExtractionRun run = extractCoded(a, [&](FakePlatform& p) { p.failBaseViewsFrom = failing; });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files, a.gameFiles);
        EXPECT_FALSE(run.platform.begunSizes.empty()) << "the checks passed; the decoding failed";
    }
}

TEST(ExtractArchive, CodingRecordsThatDoNotFitTheMemberAreUnsound)
{
    const CodedArchive a = threeCodings();
    struct Case {
        const char* name;
        std::function<void(CodedArchive&)> change;
    };
    const Case cases[] = {
        {"stored, with packedSize beyond unpackedSize",
         [](CodedArchive& c) {
             c.members[1].stream.push_back(0);
             c.members[1].packedSize += 1;
         }},
        {"stored, with packedSize below unpackedSize",
         [](CodedArchive& c) {
             c.members[1].stream.pop_back();
             c.members[1].packedSize -= 1;
         }},
        {"an unknown coding", [](CodedArchive& c) { c.checksums.codings[1].coding = 7; }},
        {"a program read as a stream with a base", [](CodedArchive& c) { c.checksums.codings[0].coding = CodingDeltaWithBase; }},
        {"a stream with a base read as a program", [](CodedArchive& c) { c.checksums.codings[2].coding = CodingDeltaProgram; }},
        {"a delta read as packed alone", [](CodedArchive& c) { c.checksums.codings[2].coding = CodingPacked; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodedArchive changed = a;
        c.change(changed);
        changed.region = buildRegion(changed.members);
        changed.checksums.archiveCrc = crcOf(changed.region);
        ExtractionRun run = extractCoded(changed);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.platform.files, a.gameFiles);
    }
}

TEST(ExtractArchive, AProgramMemberWithoutRoomForItsWorkMemoryInstallsNothing)
{
    const CodedArchive a = threeCodings();
    ExtractionRun run = extractCoded(a, [](FakePlatform& p) {
        p.bufferSize = static_cast<uint32_t>(DeltaDecodeWorkSize - 1);
        p.bufferKeep = UnpackKeepMin;
    });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.platform.files, a.gameFiles);
    EXPECT_TRUE(std::find(run.platform.events.begin(), run.platform.events.end(), "reject") ==
                run.platform.events.end())
        << "a patch too big for this machine is not called damaged";
}

// ---- a run that finishes what an earlier run of the same patch left half done ----------

namespace {

using GameFolder = std::map<std::string, std::vector<uint8_t>>;

// Temporary files beside the targets: two that an earlier run left, each holding its
// member's new file, and one of the same name form whose bytes are no member's.
GameFolder withLeftovers(GameFolder folder, const std::vector<uint8_t>& first, const std::vector<uint8_t>& last)
{
    folder["~pch1a-2-0.tmp"] = first;
    folder["data\\~pch1a-3-1.tmp"] = last;
    folder["~pch1a-4-0.tmp"] = content("not a member", 30);
    return folder;
}

}  // namespace

TEST(ExtractArchive, WithChecksumsAPlainPatchFinishesTheInstallAnEarlierRunLeftHalfDone)
{
    const std::vector<uint8_t> newExe = content("exe", 40), newMaps = content("maps", 150),
                               newText = content("txt", 20);
    const GameFolder old = oldGameFiles();
    struct Case {
        const char* name;
        GameFolder folder;
        std::vector<std::string> installed;  // members the earlier run put in place
    };
    const Case cases[] = {
        {"cut after the first move",
         {{"game.exe.before-patch", old.at("game.exe")}, {"readme.txt", old.at("readme.txt")}},
         {}},
        {"cut after the second move",
         {{"game.exe", newExe}, {"game.exe.before-patch", old.at("game.exe")}, {"readme.txt", old.at("readme.txt")}},
         {"game.exe"}},
        {"cut after the fourth move",
         {{"game.exe", newExe}, {"game.exe.before-patch", old.at("game.exe")}, {"data\\maps.pak", newMaps},
          {"readme.txt.before-patch", old.at("readme.txt")}},
         {"game.exe", "data\\maps.pak"}},
        {"cut before the old files went",
         {{"game.exe", newExe}, {"game.exe.before-patch", old.at("game.exe")}, {"data\\maps.pak", newMaps},
          {"readme.txt", newText}, {"readme.txt.before-patch-3", old.at("readme.txt")}},
         {"game.exe", "data\\maps.pak", "readme.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRun run =
            extractThree(true, [&](FakePlatform& p) { p.files = withLeftovers(c.folder, newText, newMaps); });
        ASSERT_EQ(run.result, 1);
        const GameFolder expected = {{"game.exe", newExe}, {"data\\maps.pak", newMaps}, {"readme.txt", newText},
                                     {"~pch1a-4-0.tmp", content("not a member", 30)}};
        EXPECT_EQ(run.platform.files, expected) << "the new files, and of the rest only what is no member's";
        // A member already in place is neither decoded nor moved; the others are, as ever.
        EXPECT_EQ(run.platform.begunSizes.size(), 3 - c.installed.size());
        for (const std::string& name : c.installed) {
            EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "hold " + name), 0) << name;
            EXPECT_EQ(std::count(run.platform.events.begin(), run.platform.events.end(), "place " + name), 0) << name;
        }
        EXPECT_EQ(eventsOf(run, "percent").back(), "percent 100");
        // The leftovers go before anything is decoded, the backups once all is in.
        ASSERT_EQ(run.platform.traces.size(), 6u);
        EXPECT_EQ(run.platform.traces.front(), "leftovers 0");
        EXPECT_EQ(run.platform.traces.back(), "drop backups 2");
    }
}

TEST(ExtractArchive, WithChecksumsADeltaPatchFindsTheOldFileAnEarlierRunMovedAside)
{
    const CodedArchive a = threeCodings();
    const CodedMember& exe = a.coded[0];
    const CodedMember& movie = a.coded[1];
    const CodedMember& cfg = a.coded[2];
    struct Case {
        const char* name;
        GameFolder folder;
        std::vector<std::string> links;  // names that are links, to nothing
        std::vector<std::string> bases;  // the old files held, by the names they stand at
    };
    const Case cases[] = {
        {"cut after the first move", {{"game.exe.before-patch", exe.old}, {"data\\units.cfg", cfg.old}}, {},
         {"game.exe.before-patch", "data\\units.cfg"}},
        {"cut after the third move, a link in the way of the first backup name",
         {{"game.exe", exe.data}, {"game.exe.before-patch", exe.old}, {"data\\movie.bik", movie.data},
          {"data\\units.cfg.before-patch-2", cfg.old}},
         {"data\\units.cfg.before-patch"},
         {"data\\units.cfg.before-patch-2"}},
        {"the old file under a later backup name, other bytes under the first",
         {{"game.exe.before-patch", content("someone else's", 99)}, {"game.exe.before-patch-2", exe.old},
          {"data\\units.cfg", cfg.old}},
         {},
         {"game.exe.before-patch-2", "data\\units.cfg"}},
        {"all in place, the old files not yet gone",
         {{"game.exe", exe.data}, {"game.exe.before-patch", exe.old}, {"data\\movie.bik", movie.data},
          {"data\\units.cfg", cfg.data}, {"data\\units.cfg.before-patch", cfg.old}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtractionRun run = extractCoded(a, [&](FakePlatform& p) {
            p.files = withLeftovers(c.folder, exe.data, cfg.data);
            p.links = c.links;
        });
        ASSERT_EQ(run.result, 1);
        const GameFolder expected = {{"game.exe", exe.data}, {"data\\movie.bik", movie.data},
                                     {"data\\units.cfg", cfg.data}, {"~pch1a-4-0.tmp", content("not a member", 30)}};
        EXPECT_EQ(run.platform.files, expected);
        EXPECT_EQ(eventsOf(run, "base").size(), c.bases.size());
        for (const std::string& base : c.bases) {
            eventIndex(run, "base " + base);
        }
    }
}

TEST(ExtractArchive, WithChecksumsATargetThatIsNeitherItsOldNorItsNewFileChangesNothing)
{
    const CodedArchive a = threeCodings();
    const CodedMember& exe = a.coded[0];
    const CodedMember& cfg = a.coded[2];
    IntegrityBlock wrongRegion = a.checksums;
    wrongRegion.archiveCrc ^= 1;
    struct Case {
        const char* name;
        GameFolder folder;
        std::vector<std::string> links;
        const IntegrityBlock* checksums;
    };
    const Case cases[] = {
        {"other bytes at the name, the old file under its backup name",
         {{"game.exe", content("another game", 500)}, {"game.exe.before-patch", exe.old}, {"data\\units.cfg", cfg.old}},
         {},
         nullptr},
        {"a link at the name, the old file under its backup name",
         {{"game.exe.before-patch", exe.old}, {"data\\units.cfg", cfg.old}}, {"game.exe"}, nullptr},
        {"nothing at the name, other bytes under every backup name",
         {{"game.exe.before-patch", content("x", 20000)}, {"data\\units.cfg", cfg.old}}, {}, nullptr},
        {"the last delta's old file nowhere",
         {{"game.exe", exe.data}, {"game.exe.before-patch", exe.old}}, {}, nullptr},
        // The leftovers, the earlier run's own, have gone by the time the region's checksum
        // is known.
        {"every member in place, the region damaged",
         {{"game.exe", exe.data}, {"game.exe.before-patch", exe.old}, {"data\\movie.bik", a.coded[1].data},
          {"data\\units.cfg", cfg.data}},
         {},
         &wrongRegion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GameFolder folder = withLeftovers(c.folder, exe.data, cfg.data);
        ExtractionRun run = extractCoded(
            a,
            [&](FakePlatform& p) {
                p.files = folder;
                p.links = c.links;
            },
            c.checksums);
        EXPECT_EQ(run.result, 0);
        GameFolder expected = folder;
        if (c.checksums != nullptr) {
            expected.erase("~pch1a-2-0.tmp");
            expected.erase("data\\~pch1a-3-1.tmp");
        }
        EXPECT_EQ(run.platform.files, expected);
        EXPECT_TRUE(eventsOf(run, "hold").empty());
        EXPECT_EQ(std::count(run.platform.traces.begin(), run.platform.traces.end(), "drop backups 0"), 0);
    }
}

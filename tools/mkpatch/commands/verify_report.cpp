#include "commands/verify_report.h"

#include <stdint.h>
#include <stdio.h>

#include "cli.h"
#include "commands/json_writer.h"
#include "commands/member_checks.h"
#include "container/container_file.h"
#include "integrity.h"
#include "io/input_file.h"
#include "names/cp1251.h"

namespace {

int rank(int status)
{
    switch (status) {
    case ExitOk:
        return 0;
    case ExitIncomplete:
        return 1;
    case ExitFailure:
        return 2;
    default:
        return 3;
    }
}

struct PartResult {
    const char* status = "sound";
    std::string reason;
};

std::string partJson(const PartResult& part)
{
    return std::string("\"status\": \"") + part.status + "\", \"reason\": " + jsonOrNull(part.reason);
}

// The object of a patch that could not be checked at all.
int printStopped(const std::string& file, ErrorKind kind, const std::string& message)
{
    fprintf(stderr, "mkpatch: error: %s\n", message.c_str());
    printf("{\"formatVersion\": 1, \"file\": %s, \"status\": \"%s\", \"exitStatus\": %d, "
           "\"setupLibrary\": null, \"members\": null, \"error\": %s}\n",
           jsonString(file).c_str(), errorKindName(kind), ExitFailure,
           jsonErrorObject(kind, message).c_str());
    return ExitFailure;
}

// Delta member k's old file under `baseDir`: "sound" when it is the one the patch was made
// against (it then reads through *reader), else missing or different, with the reason.
PartResult findOldFile(const ContainerView& view, size_t k, const std::string& baseDir,
                       const std::string& relative, InputFile* file, OldFile* reader)
{
    PartResult result;
    std::string error;
    const std::string path = joinPath(baseDir, relative);
    switch (pathKind(path)) {
    case PathKind::Missing:
        result.status = "old-file-missing";
        result.reason = "its old file " + path + " is missing, and the patch makes the member from it";
        return result;
    case PathKind::Folder:
        result.status = "old-file-missing";
        result.reason = "its old file " + path + " is a folder, not a file";
        return result;
    case PathKind::File:
    case PathKind::Other:
        break;
    }
    if (!file->open(path, UINT64_MAX, &error)) {
        result.status = "old-file-missing";
        result.reason = "its old file: " + error;
        return result;
    }
    if (!checkOldFile(view, k, *file, &error)) {
        result.status = "old-file-different";
        result.reason = error;
        return result;
    }
    *reader = oldFileReader(*file);
    return result;
}

int verifyOne(const InspectArgs& a, const std::string& path)
{
    InputFile file;
    ContainerView view;
    std::string error;
    if (!file.open(path, UINT64_MAX, &error)) return printStopped(path, ErrorKind::Input, error);
    if (!loadContainer(file, &view, &error)) return printStopped(path, ErrorKind::NotAPatch, error);
    if (!checkDirectory(view, &error)) return printStopped(path, ErrorKind::Damaged, path + ": " + error);
    if (!a.baseDir.empty() && pathKind(a.baseDir) != PathKind::Folder) {
        return printStopped(path, ErrorKind::OldFile,
                            "--base " + a.baseDir + " is not a folder: give the game folder of the "
                            "version the patch updates");
    }
    std::string paths[ArchiveMemberCount];
    std::string hostError;
    const bool extractable = memberHostPaths(view, paths, &hostError);

    bool damaged = false;
    bool oldFileWrong = false;
    bool unchecked = false;
    PartResult library;
    if (!checkSetupLibrary(file, view, nullptr, &error)) {
        library.status = "damaged";
        library.reason = error;
        damaged = true;
    }
    PartResult members[ArchiveMemberCount];
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        PartResult& m = members[k];
        InputFile oldFile;
        OldFile reader;
        const OldFile* old = nullptr;
        if (codingIsDelta(memberCoding(view, k))) {
            if (a.baseDir.empty()) {
                m.status = "not-checked";
                m.reason = "coded against its old file: give --base DIR, the game folder the patch updates";
                unchecked = true;
                continue;
            }
            if (!extractable) {
                m.status = "old-file-missing";
                m.reason = "its old file cannot be looked up here: " + hostError;
                oldFileWrong = true;
                continue;
            }
            m = findOldFile(view, k, a.baseDir, paths[k], &oldFile, &reader);
            if (m.reason.size()) {
                m.reason = memberLabel(view, k) + ": " + m.reason;
                oldFileWrong = true;
                continue;
            }
            old = &reader;
        }
        if (!checkMember(file, view, k, nullptr, old, &error)) {
            m.status = "damaged";
            m.reason = error;
            damaged = true;
        }
    }
    // What lies beyond each stream: the stored bytes' checksums and the names' clashes.
    std::string fault;
    if (!checkStoredBytes(file, view, &fault) || !checkMemberClashes(view, &fault)) damaged = true;

    const int exitStatus = damaged || oldFileWrong ? ExitFailure : unchecked ? ExitIncomplete : ExitOk;
    const char* status = damaged ? "damaged" : oldFileWrong ? "old-file" : unchecked ? "incomplete" : "sound";
    printf("{\n  \"formatVersion\": 1,\n  \"file\": %s,\n  \"status\": \"%s\",\n  \"exitStatus\": %d,\n",
           jsonString(path).c_str(), status, exitStatus);
    printf("  \"checksums\": %s,\n  \"extractable\": %s,\n  \"extractProblem\": %s,\n",
           view.integrity == IntegrityPresent ? "true" : "false", extractable ? "true" : "false",
           jsonOrNull(extractable ? std::string() : hostError).c_str());
    printf("  \"setupLibrary\": {%s},\n  \"members\": [\n", partJson(library).c_str());
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        printf("    {\"name\": %s, \"coding\": %s, %s}%s\n",
               jsonString(cp1251ToUtf8Lossy(view.slots[k].name)).c_str(),
               jsonString(memberCodingName(memberCoding(view, k))).c_str(), partJson(members[k]).c_str(),
               k + 1 < ArchiveMemberCount ? "," : "");
    }
    printf("  ],\n  \"error\": %s\n}\n",
           fault.empty() ? "null" : jsonErrorObject(ErrorKind::Damaged, path + ": " + fault).c_str());
    // The plain messages too, on stderr, for a person reading along.
    if (damaged || oldFileWrong) {
        std::string first = !fault.empty() ? fault : library.reason;
        for (const PartResult& m : members) {
            if (first.empty() && m.reason.size() && std::string(m.status) != "not-checked") first = m.reason;
        }
        fprintf(stderr, "mkpatch: error: %s: %s\n", path.c_str(), first.c_str());
    }
    return exitStatus;
}

}  // namespace

int worseVerifyStatus(int a, int b) { return rank(b) > rank(a) ? b : a; }

int verifyAsJson(const InspectArgs& a)
{
    const bool array = a.files.size() > 1;
    int status = ExitOk;
    if (array) printf("[\n");
    for (size_t i = 0; i < a.files.size(); ++i) {
        if (array && i > 0) printf(",\n");
        status = worseVerifyStatus(status, verifyOne(a, a.files[i]));
    }
    if (array) printf("]\n");
    return status;
}

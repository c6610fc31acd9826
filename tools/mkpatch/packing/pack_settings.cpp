/*
 * Turns one command-line option into a field of the caller's settings, taking any value it needs
 * from the same reader.
 */
#include "packing/pack_settings.h"

#include <stdint.h>

#include "cli.h"

bool readPackOption(ArgumentReader* reader, const std::string& option, PackSettings* settings,
                    bool* handled, std::string* error)
{
    *handled = true;
    std::string value;
    if (option == "--progress") {
        if (!reader->noValue(error)) return false;
        // The later of --progress and -q decides the mode, but a --progress after -q does not undo
        // setQuiet.
        settings->progress = ProgressMode::Always;
    } else if (option == "-q" || option == "--quiet") {
        if (!reader->noValue(error)) return false;
        settings->progress = ProgressMode::Never;
        setQuiet(true);
    } else if (option == "--level") {
        if (!reader->value(option, &value, error)) return false;
        if (!parseLevel(value, &settings->level)) {
            *error = "--level must be fast or best, not '" + value + "'";
            return false;
        }
    } else if (option == "--threads") {
        uint64_t threads = 0;
        if (!reader->value(option, &value, error)) return false;
        if (!parseSize(value, kMaxPackThreads, &threads)) {
            *error = "--threads must be a number from 0 (every core) to " +
                     std::to_string(kMaxPackThreads) + ", not '" + value + "'";
            return false;
        }
        settings->threads = static_cast<unsigned>(threads);
    } else {
        *handled = false;
    }
    // An option unknown here also returns true: false is kept for a missing, unwanted or bad
    // value, so the caller must look at *handled too.
    return true;
}

/*
 * Hands out one named logger per target, all writing to standard output through a shared sink,
 * with levels chosen by a filter read from the environment. get creates a logger on first request
 * and returns the same one afterwards. install may come before or after that: it replaces the sink
 * and filter once, then moves the loggers already made over to them. Both work on a single
 * registry under its mutex.
 */
#include "core/log.hpp"

#include "core/utf8.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pagelark::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string v;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 may be as plain char.
    for (char c : s) v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (v == "error") return spdlog::level::err;
    if (v == "warn") return spdlog::level::warn;
    if (v == "info") return spdlog::level::info;
    if (v == "debug") return spdlog::level::debug;
    if (v == "trace") return spdlog::level::trace;
    if (v == "off") return spdlog::level::off;
    return std::nullopt;
}

// A default level plus per-target levels. "warn,net=debug,db" sets the fallback to warn, net to
// debug and db to trace.
struct Filter {
    spdlog::level::level_enum fallback = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    // Every directive must parse, otherwise the default filter applies.
    static std::optional<Filter> parse(std::string_view text) {
        Filter f;
        bool any = false;
        while (!text.empty()) {
            auto piece = utf8::trim_blanks(utf8::cut_piece(text, ','));
            // Empty pieces are skipped, so a doubled or trailing comma does no harm.
            if (piece.empty()) continue;
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                if (auto lvl = parse_level(piece)) {
                    // With several bare levels the last one wins: "info,debug" leaves debug.
                    f.fallback = *lvl;
                } else {
                    // A bare target name enables everything for it.
                    f.targets.emplace_back(std::string(piece), spdlog::level::trace);
                }
            } else {
                auto lvl = parse_level(utf8::trim_blanks(piece.substr(eq + 1)));
                // One bad level rejects the whole text, including directives already read:
                // "warn,net=loud" yields none, not warn.
                if (!lvl) return std::nullopt;
                f.targets.emplace_back(std::string(utf8::trim_blanks(piece.substr(0, eq))), *lvl);
            }
            any = true;
        }
        // Text of only commas and blanks counts as no filter, so the caller keeps its default.
        if (!any) return std::nullopt;
        return f;
    }

    // The longest matching prefix decides, whatever the order of directives. With app=warn and
    // app::db=debug, "app::db::pool" gets debug and "app::web" gets warn, while "application" gets
    // the fallback because no "::" follows the prefix.
    spdlog::level::level_enum level_for(std::string_view target) const {
        std::size_t best = 0;
        auto level = fallback;
        for (const auto& [prefix, lvl] : targets) {
            bool match = target == prefix ||
                         (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                          target.substr(prefix.size(), 2) == "::");
            // The >= lets a later directive replace an earlier one for the same target.
            if (match && prefix.size() >= best) {
                best = prefix.size();
                level = lvl;
            }
        }
        return level;
    }
};

// base_sink calls sink_it_ and flush_ with its own mutex held, so loggers sharing this sink cannot
// interleave their lines.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool colour) : colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(msg.time);
        auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
        // The part of the second left over, padded to six digits below: 42 microseconds print as
        // .000042.
        auto frac = (micros - secs).count();
        // Names are padded to five characters so that the targets line up.
        std::string_view name, on;
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical: name = "ERROR"; on = "\x1b[31m"; break;
            case spdlog::level::warn: name = " WARN"; on = "\x1b[33m"; break;
            case spdlog::level::info: name = " INFO"; on = "\x1b[32m"; break;
            case spdlog::level::debug: name = "DEBUG"; on = "\x1b[34m"; break;
            default: name = "TRACE"; on = "\x1b[35m"; break;
        }
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:06}Z ", secs, frac);
        if (colour_) {
            fmt::format_to(std::back_inserter(out), "{}{}\x1b[0m \x1b[2m{}\x1b[0m: ", on, name,
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        } else {
            fmt::format_to(std::back_inserter(out), "{} {}: ", name,
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        }
        out.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        out.push_back('\n');
        // The finished line goes out in one call, so other writers to stdout are less likely to
        // split it.
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }

private:
    bool colour_;
};

struct Registry {
    // Guards the fields below; install and get hold it throughout.
    std::mutex mutex;
    bool installed = false;
    Filter filter;
    // Gives loggers made before install somewhere to write, without colour codes.
    std::shared_ptr<ConsoleSink> sink = std::make_shared<ConsoleSink>(false);
    // Entries are never erased and each logger lives on the heap, so references from get stay
    // valid as the map grows. std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// The logging facility is process-wide by nature, like the standard streams,
// and like them it is never destroyed: runtime threads still log while static
// objects are being destroyed at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

bool install() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Later calls change nothing and return false, so the environment is read only once.
    if (r.installed) return false;
    r.installed = true;
    const char* no_color = std::getenv("NO_COLOR");
    // Colour is on unless NO_COLOR is set to something; an empty value counts as unset.
    r.sink = std::make_shared<ConsoleSink>(!(no_color && *no_color));
    if (const char* filter_text = std::getenv("SPDLOG_LEVEL")) {
        // When the text does not parse, the filter stays at its default, info for every target.
        if (auto f = Filter::parse(filter_text)) r.filter = std::move(*f);
    }
    for (auto& [target, logger] : r.loggers) {
        logger->sinks().assign({r.sink});
        logger->set_level(r.filter.level_for(target));
    }
    return true;
}

spdlog::logger& get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(r.filter.level_for(target));
    // Trace is the lowest level, so each message that passes the filter is flushed at once and
    // does not linger in the stdout buffer, even when that is a pipe.
    logger->flush_on(spdlog::level::trace);
    // Taken before the move below, which leaves the local pointer empty.
    auto& ref = *logger;
    r.loggers.emplace(std::string(target), std::move(logger));
    return ref;
}

}  // namespace pagelark::log

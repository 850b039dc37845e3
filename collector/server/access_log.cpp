#include "access_log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "ip_text.h"
#include "thread_name.h"

namespace collector {

namespace {

void appendEscaped(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The user agent inside double quotes: cut to kMaxLoggedUserAgent bytes, and every byte that
// could end the quotes or the line, or that is not ASCII, as \xXX.
void appendQuoted(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    const std::size_t n = std::min(text.size(), kMaxLoggedUserAgent);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Local time as ISO 8601 with milliseconds and the zone's offset, 2026-05-06T07:08:09.123+08:00.
void appendIsoTime(std::string& text, std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    // The date, time and offset change once a second; a busy server logs many lines in one.
    struct Second {
        std::time_t at = -1;
        std::string tz;  // the TZ the text was made under
        char date[32] = "";
        char zone[8] = "";  // +0800
    };
    thread_local Second cached;
    const char* tz = std::getenv("TZ");
    const std::string_view zoneName = tz == nullptr ? "" : tz;
    if (cached.at != seconds || cached.tz != zoneName) {
        cached.tz = zoneName;
        std::tm local{};
        localtime_r(&seconds, &local);
        std::strftime(cached.date, sizeof cached.date, "%Y-%m-%dT%H:%M:%S", &local);
        std::strftime(cached.zone, sizeof cached.zone, "%z", &local);
        cached.at = seconds;
    }
    text += cached.date;
    const auto ms = static_cast<unsigned>(millis);
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    text.append(cached.zone, 3);
    text += ':';
    text.append(cached.zone + 3, 2);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string targetPath(std::string_view target) {
    const std::string_view raw = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int high = raw[i] == '%' && i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(raw[i + 2]) : -1;
        if (low >= 0) {
            path += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    return path;
}

std::string logLine(const AccessEntry& entry) {
    std::string line;
    // Room for a line of the usual size, so that it is made in one allocation.
    line.reserve(96 + entry.path.size() + entry.userAgent.size());
    appendIsoTime(line, entry.time);
    line += ' ';
    appendEscaped(line, entry.peer.empty() ? "-" : entry.peer);
    line += ' ';
    appendEscaped(line, entry.method.empty() ? "-" : entry.method);
    line += ' ';
    appendEscaped(line, entry.path.empty() ? "-" : entry.path);
    line += ' ';
    line += std::to_string(entry.status);
    line += ' ';
    line += std::to_string(entry.bytesSent);
    line += ' ';
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(entry.duration).count();
    char ms[32];
    std::snprintf(ms, sizeof ms, "%lld.%03lld", static_cast<long long>(micros / 1000),
                  static_cast<long long>(micros % 1000));
    line += ms;
    line += " \"";
    appendQuoted(line, entry.userAgent.empty() ? std::string("-") : entry.userAgent);
    line += '"';
    return line;
}

namespace {

// Lines gathered for stdout. One write per batch rather than per line: a busy server's I/O
// threads spent a system call on every request.
struct LogBatch {
    std::mutex mutex;  // guards lines, running, stop
    std::condition_variable wake;
    std::string lines;
    std::string spare;     // the buffer last written, reused for the next batch
    bool running = false;  // a flusher thread writes the batches
    bool stop = false;
    std::mutex output;  // held while a batch is written, so batches reach stdout in order
    std::thread flusher;
};

LogBatch& logBatch() {
    static LogBatch batch;
    return batch;
}

// Past this the flusher is woken at once; past kMaxLogBatch the logging thread writes the batch
// itself, so a stalled stdout slows requests down rather than growing memory.
constexpr std::size_t kEagerLogBatch = 64 * 1024;
constexpr std::size_t kMaxLogBatch = 1024 * 1024;

void writeBatch(LogBatch& batch) {
    std::lock_guard<std::mutex> writing(batch.output);
    std::string out;
    {
        std::lock_guard<std::mutex> lock(batch.mutex);
        if (batch.lines.empty()) return;
        out.swap(batch.spare);
        out.swap(batch.lines);  // lines gets the spare buffer, out the gathered lines
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    out.clear();
    std::lock_guard<std::mutex> lock(batch.mutex);
    // A buffer grown by a burst is let go rather than kept.
    if (out.capacity() <= kEagerLogBatch * 2) batch.spare.swap(out);
}

}  // namespace

void printLogLine(const std::string& line) {
    LogBatch& batch = logBatch();
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(batch.mutex);
        batch.lines.append(line);
        batch.lines.push_back('\n');
        now = !batch.running || batch.lines.size() >= kMaxLogBatch;
        if (!now && batch.lines.size() >= kEagerLogBatch) batch.wake.notify_one();
    }
    if (now) writeBatch(batch);
}

void flushAccessLog() {
    writeBatch(logBatch());
}

void startAccessLog(std::chrono::milliseconds interval) {
    LogBatch& batch = logBatch();
    std::lock_guard<std::mutex> lock(batch.mutex);
    if (batch.running) return;
    batch.running = true;
    batch.stop = false;
    batch.flusher = std::thread([&batch, interval] {
        netcheck::nameThisThread("access-log");
        std::unique_lock<std::mutex> held(batch.mutex);
        while (!batch.stop) {
            batch.wake.wait_for(held, interval, [&batch] {
                return batch.stop || batch.lines.size() >= kEagerLogBatch;
            });
            held.unlock();
            writeBatch(batch);
            held.lock();
        }
    });
}

void stopAccessLog() {
    LogBatch& batch = logBatch();
    std::thread flusher;
    {
        std::lock_guard<std::mutex> lock(batch.mutex);
        if (!batch.running) return;
        batch.stop = true;
        batch.running = false;  // from here on each line is written at once
        flusher.swap(batch.flusher);
    }
    batch.wake.notify_one();
    flusher.join();
    writeBatch(batch);
}

}  // namespace collector

/*
 * Turns a staff request for a CSV file into a BlockMaker, a closure that appends one block of
 * lines to a string per call, and hands it to respondInBlocks, which runs it on the page readers.
 * A file that spans blocks keeps its place in a cursor inside the closure, so the same closure
 * must be called block after block, in order and never twice at once. The first call also writes
 * the byte-order mark and the header. More asks for another call, Done ends the file, and NotFound
 * can become a 404 only on that first call.
 */
#include "csv_downloads.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "admin_pages_parts.h"
#include "admin_queries.h"
#include "csv.h"
#include "filter_query.h"
#include "local_time.h"
#include "query_text.h"
#include "streamed_reply.h"

namespace collector {

namespace {

using Query = std::map<std::string, std::string>;

// Schools (or a school's reports) asked of the database per block.
constexpr long long kSchoolsPerBlock = 500;
// A query that yields exactly this many rows is taken to have more behind it, so the limit passed
// to forEachReport and the number compared with seen must stay the same.
constexpr long long kReportsPerQuery = 4096;

// filename goes between the quotes unescaped, so it must hold no quote or line break;
// serveDownload passes literals.
HttpResponse csvHead(const std::string& filename) {
    HttpResponse r;
    r.contentType = "text/csv; charset=utf-8";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return r;
}

// Belongs before the first row and once per file: a byte-order mark further in would become part
// of a cell.
void startCsv(std::string& out, const std::vector<std::string>& header) {
    out += kCsvByteOrderMark;
    appendCsvLine(out, header);
}

// The school a download is about, by its key, a name it was sent as, or one of its reports.
std::optional<std::string> schoolKeyOf(SqlConnection& db, const Query& q,
                                       const ReportFilter& filter, const FlagRule& rule) {
    // ?report= wins over ?key= and ?name= when several are given.
    if (q.count("report") > 0) {
        const long long id = parseCount(getParam(q, "report"), 0, 1LL << 53);
        const std::optional<std::string> key =
            id > 0 ? querySchoolOfReport(db, id) : std::nullopt;
        // Returns an unknown report's nullopt as well as the key found for an account that sees
        // every school.
        if (!key || filter.scope.all) return key;
        // Within a scope, only a report of one of its schools names a school.
        return querySchool(db, *key, filter, rule) ? key : std::nullopt;
    }
    // ?key= wins over ?name=. Both go through the same lookup, which holds to the filter's scope,
    // and the row's own key is returned because the text asked for may be another name of the
    // school.
    const std::string name = q.count("key") > 0 ? getParam(q, "key") : getParam(q, "name");
    const std::optional<SchoolRow> school = querySchool(db, name, filter, rule);
    if (!school) return std::nullopt;
    return school->key;
}

// A school of a list whose name the list cut, read whole through its newest report (the
// CSV keeps every value whole); as listed when that fails.
SchoolRow wholeSchool(SqlConnection& db, SchoolRow listed, const ReportFilter& filter,
                      const FlagRule& rule) {
    // Up to two further lookups for each cut row, which is why schoolsCSV calls this only where
    // s.cut is set.
    const std::optional<std::string> key = querySchoolOfReport(db, listed.newestReport);
    std::optional<SchoolRow> row = key ? querySchool(db, *key, filter, rule) : std::nullopt;
    return row ? std::move(*row) : listed;
}

// started, and not the state of after, decides whether the header is due, so a list without
// schools still gets its header line.
struct SchoolsCursor {
    ReportFilter filter;
    FlagRule rule;
    SchoolSort sort;
    SchoolCursor after;  // each block goes on from the last row of the one before
    bool started = false;
};

BlockMaker schoolsCSV(SchoolsCursor cursor) {
    return [cursor](SqlConnection& db, std::string& out, const std::atomic<bool>&) mutable {
        // exchange sets the flag and yields its old value, so only the first call writes the
        // header. Should the query below then fail, respondInBlocks drops this text and answers
        // with an error.
        if (!std::exchange(cursor.started, true))
            startCsv(out, {"学校", "报告数", "最近报告", "正常", "错配", "失败", "未知",
                           "出口地址数", "状态", "学校键"});
        SchoolPage page;
        if (!querySchoolsAfter(db, cursor.filter, cursor.sort, cursor.after, kSchoolsPerBlock,
                               false, page))
            return BlockOutcome::Failed;
        for (SchoolRow& s : page.rows) {
            // s is moved from and assigned again in one statement; wholeSchool hands a row back in
            // every case, so the code below can go on using s.
            if (s.cut) s = wholeSchool(db, std::move(s), cursor.filter, cursor.rule);
            std::vector<std::string> cells = {s.school, std::to_string(s.reports),
                                              isoLocal(s.lastAt)};
            // Adds one cell per verdict, so s.verdicts must match the four headings from 正常 to 未知
            // in number and order.
            for (long long v : s.verdicts) cells.push_back(share(v, s.reports));
            cells.push_back(std::to_string(s.exits));
            cells.push_back(stateCode(s.state));
            cells.push_back(s.key);
            appendCsvLine(out, cells);
        }
        // Where no scan stops early, 1,200 schools come as blocks of 500, 500 and 200, and the
        // short one ends the file. With exactly 1,000, the second block is full, so a third call
        // finds no rows and returns Done.
        cursor.after = page.next;
        // A filtered block may end where its scan stopped, before it is full.
        return static_cast<long long>(page.rows.size()) == kSchoolsPerBlock || page.scanStopped
                   ? BlockOutcome::More
                   : BlockOutcome::Done;
    };
}

struct SchoolReportsCursor {
    ReportFilter filter;  // search: the school's key, which also matches schools containing it
    FlagRule rule;
    Query query;
    std::string key;  // found by the first block
    long long afterId = 0;
};

// Oldest first, in id order, so that reports arriving meanwhile come at the end, once.
BlockMaker schoolReportsCSV(SchoolReportsCursor cursor) {
    return [cursor](SqlConnection& db, std::string& out,
                    const std::atomic<bool>& cancelled) mutable {
        if (cursor.key.empty()) {
            const std::optional<std::string> key =
                schoolKeyOf(db, cursor.query, cursor.filter, cursor.rule);
            // An empty key is turned away too, because an empty cursor.key marks that the first
            // block has not run: kept, it would make the next call look the school up again and
            // write a second header.
            if (!key || key->empty()) return BlockOutcome::NotFound;
            cursor.key = *key;
            // The school's group alone (schoolKeyOf found it within the account's scope): its
            // reports through its names' ids, not a search among every key that holds its key.
            cursor.filter.scope = schoolAlone(db, *key);
            // The filter may be narrowed only after schoolKeyOf, which needs the account's own
            // scope to judge the school. Later blocks reuse the narrowed filter.
            searchFor(cursor.filter, "");
            startCsv(out, {"编号", "时间", "出口地址", "出口运营商", "出口网卡", "配置的 DNS",
                           "解析结果", "诊断", "失败原因"});
        }
        long long seen = 0;
        bool full = false;
        const bool read = forEachReport(
            db, cursor.filter, cursor.afterId, kReportsPerQuery, [&](const ReportRow& r) {
                ++seen;
                // Moves on for the row that fills the block as well, since that row is written
                // before the reading stops; the next block starts after it.
                cursor.afterId = r.id;
                // The 解析结果 column takes r.answers, or the report's C4Result field when there are
                // none.
                appendCsvLine(out, {std::to_string(r.id), isoLocal(r.receivedAt), r.exitIP,
                                    r.exitCarrier, r.report[ReportField::OutboundIf],
                                    r.report[ReportField::ConfiguredDns],
                                    r.answers.empty() ? r.report[ReportField::C4Result]
                                                      : r.answers,
                                    r.verdict, r.cause});
                // Tested after the line is added, so a block that finds a report always gets past
                // it, however long it is. With 262,000 bytes held, a line of 300 makes 262,300,
                // over the limit of 262,144, and the block ends there.
                full = out.size() >= kExportBlockBytes || cancelled;
                return !full;
            });
        if (!read) return BlockOutcome::Failed;
        // Done needs both a reading that was not stopped and fewer than 4,096 rows. When the very
        // last report fills the block, the answer is still More, and the next call finds nothing
        // and ends the file.
        return full || seen == kReportsPerQuery ? BlockOutcome::More : BlockOutcome::Done;
    };
}

// The whole file is one block, so there is no cursor and the lambda need not be mutable.
BlockMaker schoolDnsCSV(ReportFilter filter, FlagRule rule, Query query) {
    return [filter, rule, query](SqlConnection& db, std::string& out, const std::atomic<bool>&) {
        const std::optional<std::string> key = schoolKeyOf(db, query, filter, rule);
        std::vector<ResolverRow> servers;
        if (!key) return BlockOutcome::NotFound;
        if (!querySchoolDNS(db, *key, filter, rule, -1, kWholeFields, servers))
            return BlockOutcome::Failed;
        startCsv(out, {"首选 DNS", "报告数", "正常", "错配", "失败", "未知", "最近报告", "状态",
                       "近期失败原因"});
        for (const ResolverRow& d : servers) {
            std::vector<std::string> cells = {d.server, std::to_string(d.reports)};
            // Plain counts here, where the schools file passes each count through share with the
            // school's total.
            for (long long v : d.verdicts) cells.push_back(std::to_string(v));
            cells.push_back(isoLocal(d.lastAt));
            cells.push_back(stateCode(d.state));
            cells.push_back(causeCode(d.windowCause));
            appendCsvLine(out, cells);
        }
        return BlockOutcome::Done;
    };
}

// Header, paging and rows are left to nextReportBlock; the lambda only keeps the cursor alive from
// one call to the next.
BlockMaker exportCSV(const ReportFilter& filter) {
    ReportCursor cursor;
    cursor.filter = filter;
    cursor.format = ExportFormat::Csv;
    return
        [cursor](SqlConnection& db, std::string& out, const std::atomic<bool>& cancelled) mutable {
            return nextReportBlock(db, cursor, out, kExportBlockBytes, &cancelled);
        };
}

}  // namespace

// These paths must match the branches of serveDownload, whose last branch takes whatever is left:
// a path added only here would be answered with the name servers file.
bool isStreamedDownload(const std::string& path) {
    return path == "/admin/export.csv" || path == "/admin/schools.csv" ||
           path == "/admin/school-reports.csv" || path == "/admin/school-dns.csv";
}

void serveDownload(ReadPool& reads, const FlagRule& rule, const GroupScope& scope,
                   const HttpRequest& request, Responder respond) {
    const Query query = parseQuery(queryOf(request.target));
    ReportFilter filter;
    std::string error;
    if (!filterFromQuery(query, filter, error)) return respond(textResponse(400, error));
    // Set after the query has been read into the filter, so that no parameter can widen what the
    // account may see.
    filter.scope = scope;
    BlockMaker make;
    std::string filename;
    if (request.path == "/admin/export.csv") {
        make = exportCSV(filter);
        filename = "reports.csv";
    } else if (request.path == "/admin/schools.csv") {
        make = schoolsCSV({filter,
                           rule,
                           schoolSortOf(getParam(query, "sort"), getParam(query, "dir")),
                           {},
                           false});
        filename = "schools.csv";
    } else if (request.path == "/admin/school-reports.csv") {
        make = schoolReportsCSV({filter, rule, query, "", 0});
        filename = "school-reports.csv";
    } else {
        make = schoolDnsCSV(filter, rule, query);
        filename = "school-dns.csv";
    }
    // Both the callback and the busy answer below need respond, which can be moved into only one
    // of them, hence the shared pointer.
    auto shared = std::make_shared<Responder>(std::move(respond));
    if (!respondInBlocks(reads, csvHead(filename), std::move(make),
                         [shared](HttpResponse r) { (*shared)(std::move(r)); })) {
        // The job found no place in the queue, so the callback will not answer and the reply has
        // to be given here.
        HttpResponse busy = textResponse(503, "busy, try again");
        busy.headers.emplace_back("Retry-After", "1");
        (*shared)(std::move(busy));
    }
}

}  // namespace collector

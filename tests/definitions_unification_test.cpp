// Unification of strings, regions and call sites over many processes that
// number them in different orders, against a plain model: the first sight of
// a key (processes in order, each file front to back) gives the next global
// id, and every later sight translates to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

namespace {

// Texts of every length up to 40 and a few longer ones up to a full leading
// piece (250 bytes, no NUL), each with variants that differ from it in one
// byte only, at every position; and two that differ in letter case.
std::vector<std::string> similar_texts() {
    std::vector<std::string> texts;
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {63, 64, 65, 100, 249, 250}) lengths.push_back(n);
    for (size_t n : lengths) {
        std::string base(n, 'a');
        for (size_t i = 0; i < n; ++i) base[i] = static_cast<char>('a' + (i * 7) % 26);
        texts.push_back(base);
        const size_t step = n > 40 ? 13 : 1;
        for (size_t at = 0; at < n; at += step) {
            std::string variant = base;
            variant[at] = '#';
            texts.push_back(variant);
        }
        if (n > 0 && n < 250) texts.push_back(base + "!");  // a longer text with the same start
    }
    texts.push_back("MPI_Send");
    texts.push_back("mpi_send");
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

std::string text_of(const TraceRecord& string_record) {
    const char* begin = reinterpret_cast<const char*>(string_record.body + 5);
    const size_t length = string_record.length - 5;
    return std::string(begin, strnlen(begin, length));
}

}  // namespace

TEST(Unification, StringsInManyOrdersMatchTheModel) {
    const std::vector<std::string> texts = similar_texts();
    constexpr uint32_t kProcesses = 9;
    std::vector<ProcessFiles> run;
    std::vector<std::vector<std::pair<uint32_t, std::string>>> defined(kProcesses);  // (local id, text)
    for (uint32_t p = 0; p < kProcesses; ++p) {
        // Three processes share one numbering, three the reverse one; the
        // rest number at random. Each also has texts of its own.
        std::vector<size_t> order(texts.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (p % 3 == 1) std::reverse(order.begin(), order.end());
        if (p % 3 == 2) std::shuffle(order.begin(), order.end(), std::mt19937(p));
        for (size_t local = 0; local < order.size(); ++local)
            defined[p].push_back({static_cast<uint32_t>(local), texts[order[local]]});
        defined[p].push_back({static_cast<uint32_t>(order.size()), "rank " + std::to_string(p)});
        defined[p].push_back({static_cast<uint32_t>(order.size() + 1), texts[p]});  // a second id, a known text
        TraceFile f;
        for (const auto& [local, text] : defined[p]) {
            if (text.size() == 250) f.record(1, f.body().u32(local).u8(0).text(text, false));
            else f.record(1, string_body(f, local, text));
        }
        run.push_back(with_definitions(f));
    }

    std::map<std::string, uint32_t> model;
    std::vector<std::string> first_seen;
    for (const auto& process : defined)
        for (const auto& [local, text] : process)
            if (model.emplace(text, static_cast<uint32_t>(first_seen.size())).second) first_seen.push_back(text);

    Merged m = merge(run);
    for (uint32_t p = 0; p < kProcesses; ++p)
        for (const auto& [local, text] : defined[p])
            ASSERT_EQ(m.process(p).string_map.translate(local), model.at(text)) << "process " << p << ": " << text;
    const std::vector<TraceRecord> written = m.of_type(1);
    ASSERT_EQ(written.size(), first_seen.size());
    for (uint32_t g = 0; g < written.size(); ++g) {
        EXPECT_EQ(u32(written[g], 0), g);
        EXPECT_EQ(text_of(written[g]), first_seen[g]);
    }
}

TEST(Unification, RegionsAndCallSitesUnderChangingLocalIdsMatchTheModel) {
    constexpr uint32_t kProcesses = 6;
    constexpr uint32_t kRegions = 120;
    using Key = std::array<uint32_t, 4>;  // name text index, file, begin, end
    std::map<Key, uint32_t> region_model;
    std::map<Key, uint32_t> call_site_model;  // (file, line, region, second region)
    std::vector<ProcessFiles> run;
    std::vector<std::vector<uint32_t>> region_ids(kProcesses), call_site_ids(kProcesses);  // by local id
    for (uint32_t p = 0; p < kProcesses; ++p) {
        TraceFile f;
        // Name strings under local ids that differ per process.
        for (uint32_t k = 0; k < kRegions; ++k) f.string_def((k + 31 * p) % kRegions, "region " + std::to_string(k));
        // Region k gets local id (k * 7 + p) % kRegions; in odd processes
        // every fifth region ends on another line, a new region.
        for (uint32_t k = 0; k < kRegions; ++k) {
            const uint32_t local = (k * 7 + p) % kRegions;
            const uint32_t begin = 10 * k, end = (p % 2 == 1 && k % 5 == 0) ? 1000 + p : begin + 9;
            region(f, local, (k + 31 * p) % kRegions, kNone, begin, end, kNone);
            const Key key{k, kNone, begin, end};
            const uint32_t global = region_model.emplace(key, static_cast<uint32_t>(region_model.size())).first->second;
            if (region_ids[p].size() <= local) region_ids[p].resize(local + 1);
            region_ids[p][local] = global;
        }
        // Call sites in pairs that differ in their second region only (-1
        // for one of them).
        for (uint32_t c = 0; c < kRegions; ++c) {
            const uint32_t first = (c / 2 * 3) % kRegions, second = (c % 2 == 0) ? kNone : (c * 11 + p % 2) % kRegions;
            const uint32_t local_first = (first * 7 + p) % kRegions;
            const uint32_t local_second = second == kNone ? kNone : (second * 7 + p) % kRegions;
            const uint32_t local = (c + 17 * p) % kRegions;
            call_site(f, local, kNone, c / 2 % 9, local_first, local_second);
            const Key key{kNone, c / 2 % 9, region_ids[p][local_first],
                          second == kNone ? kNone : region_ids[p][local_second]};
            const uint32_t global =
                call_site_model.emplace(key, static_cast<uint32_t>(call_site_model.size())).first->second;
            if (call_site_ids[p].size() <= local) call_site_ids[p].resize(local + 1);
            call_site_ids[p][local] = global;
        }
        run.push_back(with_definitions(f));
    }

    Merged m = merge(run);
    for (uint32_t p = 0; p < kProcesses; ++p) {
        for (uint32_t local = 0; local < kRegions; ++local) {
            ASSERT_EQ(m.process(p).region_map.translate(local), region_ids[p][local]) << p << " " << local;
            ASSERT_EQ(m.process(p).call_site_map.translate(local), call_site_ids[p][local]) << p << " " << local;
        }
    }
    const std::vector<TraceRecord> regions = m.of_type(9), call_sites = m.of_type(15);
    ASSERT_EQ(regions.size(), region_model.size());
    ASSERT_EQ(call_sites.size(), call_site_model.size());
    for (uint32_t g = 0; g < regions.size(); ++g) EXPECT_EQ(u32(regions[g], 0), g);
    for (uint32_t g = 0; g < call_sites.size(); ++g) EXPECT_EQ(u32(call_sites[g], 0), g);
}

TEST(Unification, EqualTablesOfDifferentProcessesShareOneCopy) {
    // Processes 0, 1, 2 and 4 define the same regions in the same order (with
    // strings of their own local ids); process 3 defines them the other way
    // round. Only the tables the events pass reads are kept.
    constexpr uint32_t kProcesses = 5, kRegions = 300;
    std::vector<ProcessFiles> run;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        TraceFile f;
        for (uint32_t r = 0; r < kRegions; ++r) f.string_def(r + 10 * p, "region " + std::to_string(r));
        for (uint32_t k = 0; k < kRegions; ++k) {
            const uint32_t r = p == 3 ? kRegions - 1 - k : k;
            region(f, k, r + 10 * p, kNone, r, r, kNone);
        }
        f.location_def(0, 0, 0, p, 0);
        f.record(17, f.body().u32(kNone).u32(5).u32(0));  // its location never comes
        run.push_back(with_definitions(f));
    }
    Merged kept = merge(run, -1, kLittleEndianFlag, LocalTables::kept);
    Merged m = merge(run, -1, kLittleEndianFlag, LocalTables::released);
    ASSERT_EQ(m.records.size(), kept.records.size());
    for (size_t i = 0; i < m.records.size(); ++i) ASSERT_EQ(body_of(m.records[i]), body_of(kept.records[i])) << i;

    for (uint32_t p = 0; p < kProcesses; ++p) {
        const ProcessInput& process = m.process(p);
        for (uint32_t k = 0; k < kRegions; ++k)
            ASSERT_EQ(process.region_map.translate(k), p == 3 ? kRegions - 1 - k : k) << p;
        EXPECT_EQ(process.location_map.translate(0), p);
        EXPECT_EQ(process.string_map.translate(10 * p), 0u) << "string translations are released";
    }
    // Region tables: processes 1, 2 and 4 share process 0's, process 3's is
    // another; location tables are never shared, and the empty call-site,
    // communicator and window tables have no entries to share.
    EXPECT_EQ(m.registry().shared_tables, 3u);
    EXPECT_EQ(m.registry().distinct_tables, 2u);
}

// Parse and serialise throughput of the client's XML model against pugixml and tinyxml2, on
// (a) one large organisation tree (departments and users with the attributes the directory
// server sends) and (b) thousands of small configuration and record texts.
//
// With no arguments it runs every case briefly and prints, after the benchmark table, one
// summary line per case: median MB/s of each library and the ratios ours/tinyxml2,
// ours/pugixml.
// Usual Google Benchmark flags (--benchmark_filter, --benchmark_min_time) work as well.
//
// Threading: single-threaded.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "core/xml/xml_element.h"

namespace {

// ---- inputs ----

// Small deterministic generator so every run measures the same bytes.
class Rng {
 public:
  // Equal seeds give equal sequences; the organisation tree and the small texts use different
  // fixed seeds, 42 and 7.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint32_t Next() {
    // A linear congruential step, where the unsigned overflow is the intended reduction modulo
    // 2^64. The low bits of such a generator repeat with short periods, so only the upper 31 bits
    // are returned.
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s_ >> 33);
  }
  // Gives 0 to n - 1; n must not be 0.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

const char* const kGiven[] = {"Wei", "Na", "Fang", "Jun", "Lei", "Min", "Jing", "Tao", "Yan", "Hui"};
const char* const kFamily[] = {"Zhang", "Li", "Wang", "Liu", "Chen", "Yang", "Zhao", "Huang", "Zhou", "Wu"};
// The names are pasted into attribute values as they stand, so the ampersand is already written as
// an entity. The table has seven entries to match the dept % 7 that picks from it.
const char* const kDepts[] = {"Sales", "R&amp;D", "Support", "Finance", "Operations", "Training", "Logistics"};

// Appends one self-closed user element. Several attributes are derived from uid and the rest are
// drawn from rng: uid 10000 gives the name suffix 9 (10000 % 97), UserIndex 1428 and SubUserIndex
// 4. The entities in the title make the parsers decode text as well as split it.
void AppendUser(Rng* rng, uint32_t uid, uint32_t dept, std::string* out) {
  char buf[512];
  const char* given = kGiven[rng->Below(10)];
  const char* family = kFamily[rng->Below(10)];
  std::snprintf(buf, sizeof(buf),
                "<user uid=\"%u\" UserName=\"%s.%s%u\" TrueName=\"%s %s\" Sex=\"%u\" dept=\"%u\" "
                "UserIndex=\"%u\" SubUserIndex=\"%u\" status=\"%u\" Phone=\"+86-10-%08u\" "
                "Email=\"%s.%s%u@corp.example.test\" Title=\"Engineer &quot;%c&quot;\"/>",
                uid, given, family, uid % 97, family, given, rng->Below(2), dept, uid / 7, uid % 7,
                rng->Below(12), rng->Next() % 100000000u, given, family, uid % 97,
                static_cast<char>('A' + rng->Below(26)));
  *out += buf;
}

// <organization ver><inneraccount ver> nested departments with users </...></organization>
std::string MakeOrganisation(size_t target_bytes) {
  Rng rng(42);
  std::string out = "<organization ver=\"1308\"><inneraccount ver=\"77\">";
  uint32_t uid = 10000;
  uint32_t dept = 1;
  // The size is checked only between top-level departments, so the text ends at or a little past
  // the target and every department in it is complete.
  while (out.size() < target_bytes) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), "<dept id=\"%u\" name=\"%s %u\" parent=\"0\" order=\"%u\">", dept,
                  kDepts[dept % 7], dept, dept);
    out += buf;
    for (int sub = 0; sub < 4; ++sub) {
      // A team's id is its department's number times ten plus its own index, so team 2 of
      // department 3 gets id 32 and parent 3.
      std::snprintf(buf, sizeof(buf), "<dept id=\"%u\" name=\"Team %u\" parent=\"%u\" order=\"%d\">", dept * 10 + sub,
                    sub, dept, sub);
      out += buf;
      // 5 to 24 users for each team.
      const uint32_t users = 5 + rng.Below(20);
      for (uint32_t i = 0; i < users; ++i) AppendUser(&rng, uid++, dept * 10 + sub, &out);
      out += "</dept>";
    }
    out += "</dept>";
    ++dept;
  }
  out += "</inneraccount><outeraccount ver=\"3\"/></organization>";
  return out;
}

// Texts like the client's local.cfg, uid.cfg, one user record and a channel group.
std::vector<std::string> MakeSmallTexts(size_t count) {
  Rng rng(7);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    char buf[1024];
    // The four kinds take turns, so 4000 texts hold 1000 of each.
    switch (i % 4) {
      case 0:
        std::snprintf(buf, sizeof(buf),
                      "<cfg><cs ip=\"192.168.%u.%u\" port=\"8000\"/><login uid=\"%u\" logintype=\"1\" nettype=\"%u\"/>"
                      "<update ver=\"13%02u\" url=\"http://update.example.test/list/update.ini\"/>"
                      "<loginproxy use=\"false\" proxytype=\"1\" addr=\"\" port=\"1080\" user=\"\" usepwd=\"false\"/>"
                      "<hotkey mod=\"3\" key=\"90\"/><channel rf=\"3600\"/></cfg>",
                      rng.Below(256), rng.Below(256), 10000 + rng.Below(90000), 1 + rng.Below(3), rng.Below(100));
        t = buf;
        break;
      case 1:
        t = "<uids>";
        // n is drawn once in the loop's initialiser, giving 1 to 5 entries; a draw in the
        // condition would change the limit on every pass.
        for (uint32_t k = 0, n = 1 + rng.Below(5); k < n; ++k) {
          std::snprintf(buf, sizeof(buf), "<uid uid=\"%u\" UserName=\"user%u\" euindex=\"%u.%u\"/>",
                        10000 + rng.Below(90000), rng.Below(100000), rng.Below(100), rng.Below(10));
          t += buf;
        }
        t += "</uids>";
        break;
      case 2:
        // A single user element is a complete document here, with the element itself as the root.
        AppendUser(&rng, 10000 + rng.Below(90000), rng.Below(500), &t);
        break;
      default:
        t = "<group id=\"" + std::to_string(rng.Below(300)) + "\">";
        // 2 to 7 channels, each with an entity in an attribute and with text content, which the
        // other three kinds lack.
        for (uint32_t k = 0, n = 2 + rng.Below(6); k < n; ++k) {
          std::snprintf(buf, sizeof(buf),
                        "<channel id=\"%u\" iden=\"ch%u\" name=\"Channel %u &amp; News\" ptl=\"mms\" type=\"wmv\" "
                        "tip=\"10.%u.%u.%u\">Evening programme %u</channel>",
                        rng.Below(10000), rng.Below(10000), k, rng.Below(256), rng.Below(256), rng.Below(256), k);
          t += buf;
        }
        t += "</group>";
        break;
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

const std::string& Organisation() {
  // Built on the first call and kept for the life of the process, so all the libraries read the
  // same bytes. The target is 6u << 20, or 6,291,456 bytes.
  static const std::string* doc = new std::string(MakeOrganisation(6u << 20));
  return *doc;
}

const std::vector<std::string>& SmallTexts() {
  static const auto* texts = new std::vector<std::string>(MakeSmallTexts(4000));
  return *texts;
}

size_t TotalBytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// ---- parse ----

bool ParseOurs(const std::string& text) {
  // A new root for every call, so building and destroying the tree are part of the measured time,
  // as they are for the other two libraries.
  miravo::XmlElement root("");
  const bool ok = root.Parse(text);
  benchmark::DoNotOptimize(root.last_child());
  return ok;
}

bool ParsePugi(const std::string& text) {
  pugi::xml_document doc;
  // load_buffer parses a private copy and leaves the shared input untouched, so that copy is part
  // of the cost. Naming UTF-8 spares pugixml the encoding detection.
  const bool ok = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  benchmark::DoNotOptimize(doc.first_child());
  return ok;
}

bool ParseTiny(const std::string& text) {
  tinyxml2::XMLDocument doc;
  const bool ok = doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
  benchmark::DoNotOptimize(doc.FirstChild());
  return ok;
}

// The parser is a template argument, so each library gets its own instantiation with a direct call
// instead of one through a run-time pointer.
template <bool (*Parse)(const std::string&)>
void BM_ParseOrganisation(benchmark::State& state) {
  const std::string& text = Organisation();
  for (auto _ : state) {
    if (!Parse(text)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One iteration parses the whole set of texts, so the cost of setting up and tearing down a
// document weighs far more here than with the single large tree.
template <bool (*Parse)(const std::string&)>
void BM_ParseSmall(benchmark::State& state) {
  const auto& texts = SmallTexts();
  for (auto _ : state) {
    for (const auto& t : texts) {
      if (!Parse(t)) state.SkipWithError("parse failed");
    }
  }
  // The total is added up after the timed loop and so costs the result nothing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(texts)));
}

// ---- serialise ----

struct StringWriter : pugi::xml_writer {
  std::string out;
  // pugixml may deliver its output in several pieces, so each one is appended.
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The three tree types share one shape, which the serialise templates rely on: the constructor
// parses the text, outside the timed loop, and Write serialises into a fresh buffer and returns
// the number of bytes produced. Growing that buffer is therefore part of the measured time.
struct OursTree {
  explicit OursTree(const std::string& text) { (void)root.Parse(text); }
  size_t Write() const {
    std::string out;
    root.Serialize(&out);
    benchmark::DoNotOptimize(out.data());
    return out.size();
  }
  miravo::XmlElement root{""};
};

struct PugiTree {
  explicit PugiTree(const std::string& text) { doc.load_buffer(text.data(), text.size()); }
  size_t Write() const {
    StringWriter w;
    // Raw format without a declaration adds no indentation, line breaks or header, which matches
    // the compact printer used for tinyxml2.
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    benchmark::DoNotOptimize(w.out.data());
    return w.out.size();
  }
  pugi::xml_document doc;
};

struct TinyTree {
  explicit TinyTree(const std::string& text) { doc.Parse(text.data(), text.size()); }
  size_t Write() const {
    // With a null file the printer collects its output in memory.
    tinyxml2::XMLPrinter printer(nullptr, /*compact=*/true);
    doc.Print(&printer);
    benchmark::DoNotOptimize(printer.CStr());
    return static_cast<size_t>(printer.CStrSize());
  }
  tinyxml2::XMLDocument doc;
};

template <class Tree>
void BM_SerializeOrganisation(benchmark::State& state) {
  Tree tree(Organisation());
  size_t bytes = 0;
  // Throughput is based on the bytes written, not on the length of the input, since the libraries
  // may write the same tree at different lengths.
  for (auto _ : state) bytes += tree.Write();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <class Tree>
void BM_SerializeSmall(benchmark::State& state) {
  // The pugixml and tinyxml2 documents cannot be copied, so each tree is held by pointer. All of
  // them are parsed before the timed loop starts.
  std::vector<std::unique_ptr<Tree>> trees;
  for (const auto& t : SmallTexts()) trees.push_back(std::make_unique<Tree>(t));
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& tree : trees) bytes += tree->Write();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Each case runs kRepetitions times for kMinTime seconds and is summarised by its median, so
// that a moment of load from other processes does not decide the ratios; the whole run
// stays well under a minute.
constexpr double kMinTime = 0.2;  // seconds
constexpr int kRepetitions = 5;

// The registered names follow operation/input/library, and PrintSummary builds the same strings to
// look up its figures. A case renamed here alone would drop its line from the summary.
BENCHMARK_TEMPLATE(BM_ParseOrganisation, ParseOurs)->Name("parse/organisation/ours")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ParseOrganisation, ParsePugi)->Name("parse/organisation/pugixml")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ParseOrganisation, ParseTiny)->Name("parse/organisation/tinyxml2")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ParseSmall, ParseOurs)->Name("parse/small_texts/ours")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ParseSmall, ParsePugi)->Name("parse/small_texts/pugixml")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_ParseSmall, ParseTiny)->Name("parse/small_texts/tinyxml2")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeOrganisation, OursTree)->Name("serialise/organisation/ours")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeOrganisation, PugiTree)->Name("serialise/organisation/pugixml")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeOrganisation, TinyTree)->Name("serialise/organisation/tinyxml2")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeSmall, OursTree)->Name("serialise/small_texts/ours")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeSmall, PugiTree)->Name("serialise/small_texts/pugixml")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_SerializeSmall, TinyTree)->Name("serialise/small_texts/tinyxml2")->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Prints the table as usual and keeps MB/s per benchmark name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Only the median over the repetitions is kept; the mean, the deviation and failed runs are
      // passed over.
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      // function_name is the registered name without the suffixes for minimum time and
      // repetitions, so it matches the summary's keys. Dividing by 1e6 gives decimal megabytes:
      // 250,000,000 bytes a second is stored as 250.
      if (it != run.counters.end()) mb_per_s_[run.run_name.function_name] = it->second.value / 1e6;
    }
  }

  // Has figures only once the benchmarks have run with this reporter, since ReportRuns fills the
  // map.
  void PrintSummary() const {
    std::printf("\nXML throughput (median MB/s of %d runs; ratio = ours / other)\n", kRepetitions);
    for (const char* op : {"parse", "serialise"}) {
      for (const char* input : {"organisation", "small_texts"}) {
        const std::string base = std::string(op) + "/" + input + "/";
        const double ours = Get(base + "ours");
        const double tiny = Get(base + "tinyxml2");
        const double pugi = Get(base + "pugixml");
        // A line needs all three libraries; if a filter left one out or a run failed, Get returned
        // 0 and the case is skipped, which also keeps the divisions below away from zero. With
        // ours at 300, tinyxml2 at 150 and pugixml at 600, the ratios print as 2.00x and 0.50x.
        if (ours <= 0 || tiny <= 0 || pugi <= 0) continue;
        std::printf("%-9s %-12s ours %8.1f  tinyxml2 %8.1f  pugixml %8.1f  ours/tinyxml2 %5.2fx  ours/pugixml %5.2fx\n",
                    op, input, ours, tiny, pugi, ours / tiny, ours / pugi);
      }
    }
  }

 private:
  double Get(const std::string& name) const {
    auto it = mb_per_s_.find(name);
    return it == mb_per_s_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> mb_per_s_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of all cases interleave in random order, so that a stretch of load from other
  // processes hits every library alike (a flag given on the command line still wins).
  std::vector<char*> args(argv, argv + argc);
  // A writable array, because argv holds pointers to non-const characters.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, ahead of the user's own flags, because the last value
  // given for a flag is the one that counts.
  args.insert(args.begin() + 1, interleave);
  // Counted before the closing null pointer is added, as argc does not include it. A start without
  // arguments gives a count of 2 and a vector of three pointers.
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argc = args_count;
  // Taken after the last push_back, since growing the vector may move its storage. args must stay
  // alive as long as argv is used.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left beyond the program name
  // is a mistake and ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Printing the sizes also builds both inputs, before any benchmark runs.
  std::printf("organisation tree: %zu bytes; small texts: %zu texts, %zu bytes\n", Organisation().size(),
              SmallTexts().size(), TotalBytes(SmallTexts()));
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}

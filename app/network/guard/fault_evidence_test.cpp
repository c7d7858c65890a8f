// test-label: guard
// The fault evidence record and file: the written form byte for byte, the reader's limits and
// forms, the writer's conditions, the decision table, and the command's answer.
#include "app/network/guard/fault_evidence.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/network/guard/test_support.h"

namespace velmoran::app::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::FakeHost;
using testing::GuardTest;
using testing::slurp;

// Both helpers fill the same pair of class and optional HTTP status. An outcome without a status
// must still be written with the key, as "httpStatus":null, which the byte test pins down.
ProbeOutcome ok204() { return {"ok", 204}; }
ProbeOutcome failed(const char* k) { return {k, std::nullopt}; }

// An unresolved fault that every test below starts from and edits. The generation is filled by
// position, in the order the fields are declared, and its two neighbouring flags have the same
// type. If those two were swapped in the struct this would still compile, and the written text
// would then show the wrong one as true.
FaultEvidence sample_record() {
  FaultEvidence r;
  r.started_at_ms = 1700000000000;
  r.generation = {"0b9d5a0e-2f6c-4c1a-9a57-0d3f4f1e2a3b",
                  7,
                  "p1",
                  7890,
                  4242,
                  false,
                  true,
                  std::string(64, 'a'),
                  std::string(64, 'b')};
  r.profile_id = "p1";
  r.mixed_port = 7890;
  r.sysproxy_observed = {"Wi-Fi \u2192 127.0.0.1:7890"};
  r.mixed_port_ok = true;
  r.controller = {"http_status", 401};
  // The first probe answered, so there is no second one, and it is written as null. Below, the
  // first probes failed and both outcomes are present.
  r.direct_cn = {ok204(), std::nullopt};
  r.direct_global = {failed("timeout"), failed("tls")};
  r.proxy_https = {failed("connect"), failed("connect")};
  return r;
}

// Compares text rather than parsed JSON, because key order, explicit nulls and the absence of
// spaces are all part of the form and a parsed comparison would hide them.
TEST(FaultRecord, WrittenFormByteForByte) {
  const std::string want =
      R"({"mode":"sysproxy","startedAtMs":1700000000000,"resolvedAtMs":null,"recovery":null,"superseded":false,)"
      R"("legacy":false,"generation":{"session":"0b9d5a0e-2f6c-4c1a-9a57-0d3f4f1e2a3b","revision":7,"profileId":"p1",)"
      R"("mixedPort":7890,"corePid":4242,"tunEnabled":false,"sysproxyEnabled":true,"configDigest":")" +
      std::string(64, 'a') + R"(","networkContext":")" + std::string(64, 'b') +
      R"("},"profileId":"p1","mixedPort":7890,"sysproxyObserved":["Wi-Fi → 127.0.0.1:7890"],"mixedPortOk":true,)"
      R"("controller":{"class":"http_status","httpStatus":401},"directPath":"unverified",)"
      R"("directCn":{"primary":{"class":"ok","httpStatus":204},"review":null},)"
      R"("directGlobal":{"primary":{"class":"timeout","httpStatus":null},"review":{"class":"tls","httpStatus":null}},)"
      R"("proxyHttps":{"primary":{"class":"connect","httpStatus":null},"review":{"class":"connect","httpStatus":null}}})";
  EXPECT_EQ(write_fault_evidence(sample_record()), want);
  auto resolved = sample_record();
  resolved.resolved_at_ms = 5;
  // Both times are 5 because the guard takes the resolution time and the recovery time from one
  // clock reading.
  resolved.recovery = RecoveryProbe{5, {ok204(), std::nullopt}};
  const std::string text = write_fault_evidence(resolved);
  EXPECT_NE(
      text.find(
          R"("resolvedAtMs":5,"recovery":{"atMs":5,"proxyHttps":{"primary":{"class":"ok","httpStatus":204},"review":null}},)"),
      std::string::npos)
      << text;
  // The reader gives back what the writer wrote.
  EXPECT_EQ(read_fault_evidence(json::parse(text)), resolved);
}

// Builds file contents by hand, so the reader can be shown sizes, missing keys and wrong types
// that the writer would not produce.
class FaultFile : public GuardTest {
 protected:
  fs::path file() const { return data() / kFaultFileName; }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // reader called next sees the complete text. Binary mode keeps the byte count exact for the cap
  // tests.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // The closing newline belongs to the file form: the writer tests compare the file with this text
  // byte for byte.
  static std::string wrap(const std::string& latest, const std::string& previous) {
    return R"({"latest":)" + latest + R"(,"previous":)" + previous + "}\n";
  }
  static std::string record_text() { return write_fault_evidence(sample_record()); }
  // The record with one key changed (given as JSON text), or removed.
  static std::string edited(const char* key, std::optional<std::string> value) {
    // The ordered type keeps the other keys where the writer put them, so the text differs in the
    // one key only. The plain type would sort them all.
    auto j = nlohmann::ordered_json::parse(record_text());
    if (value)
      j[key] = nlohmann::ordered_json::parse(*value);
    else
      j.erase(key);
    return j.dump();
  }
  // Padding inside the value keeps it valid JSON: whitespace before the closing brace.
  static std::string padded(const std::string& text, std::size_t size) {
    std::string out = text;
    // The spaces go in before the last character, which is the newline for a wrapped pair and the
    // brace for a bare record; both stay valid JSON. The size must not be below the text's own
    // length, since the unsigned subtraction would wrap.
    out.insert(out.size() - 1, size - text.size(), ' ');
    return out;
  }
};

// Each case overwrites the same file, so every expectation depends only on the put just before it.
TEST_F(FaultFile, ReaderFormsAndLimits) {
  EXPECT_FALSE(load_fault_evidence_file(file())) << "no file";
  const std::string rec = record_text();

  put(padded(wrap(rec, rec), kFaultFileCap));
  EXPECT_TRUE(load_fault_evidence_file(file())) << "exactly the cap is read";
  put(padded(wrap(rec, rec), kFaultFileCap + 1));
  EXPECT_FALSE(load_fault_evidence_file(file())) << "one byte more is not";

  // The older form: one record without the wrapper.
  const std::string old = edited("recovery", std::nullopt);
  // A bare record is measured against the record cap, not the file cap, again with the last
  // accepted size and the first refused one.
  put(padded(old, kFaultRecordCap));
  auto f = load_fault_evidence_file(file());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->latest.legacy);
  EXPECT_FALSE(f->previous);
  put(padded(old, kFaultRecordCap + 1));
  EXPECT_FALSE(load_fault_evidence_file(file()));

  // Together with the unwrapped case above, this shows that the presence of the recovery key
  // decides the legacy mark, not its value.
  put(wrap(rec, "null"));
  f = load_fault_evidence_file(file());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->previous);
  EXPECT_FALSE(f->latest.legacy) << "recovery given as null keeps the stored mark";

  // The two halves are not equal: without a readable latest record there is no result at all,
  // while the previous one is optional.
  put(wrap(edited("mode", "3"), rec));
  EXPECT_FALSE(load_fault_evidence_file(file())) << "a bad latest beside a valid previous";
  put(wrap(rec, edited("mixedPort", "65536")));
  f = load_fault_evidence_file(file());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->previous) << "a bad previous only drops itself";

  put(wrap(edited("recovery", std::nullopt), "null"));
  EXPECT_TRUE(load_fault_evidence_file(file())->latest.legacy) << "no recovery key inside the wrapper";

  // Each text is placed as the latest record, so one refused field makes the whole load answer
  // nothing. The ports 65536 and -1 lie just outside the 16-bit range 0 to 65535.
  const std::pair<std::string, bool> records[] = {
      {edited("superseded", std::nullopt), true},  // absent reads as false
      {edited("superseded", "null"), false},       // null is not a boolean
      {edited("mixedPort", "65536"), false},      {edited("mixedPort", "-1"), false},
      {edited("startedAtMs", "\"1\""), false},    {edited("somethingNew", "[1,2]"), true},  // unknown keys are ignored
      {edited("generation", "{}"), false},
  };
  for (const auto& [text, readable] : records) {
    put(wrap(text, "null"));
    EXPECT_EQ(load_fault_evidence_file(file()).has_value(), readable) << text;
  }
  put(wrap(rec, "null") + "x");
  EXPECT_FALSE(load_fault_evidence_file(file())) << "text after the value";
}

TEST(FaultDecisionTable, WhatAProbeMeansForTheLatestRecord) {
  auto rec = sample_record();
  // A reference into rec, so rec must stay unchanged from here on. The variants are copies: other
  // differs from it only in the revision, 99 instead of 7.
  const Generation& g = rec.generation;
  auto resolved = rec;
  resolved.resolved_at_ms = 1;
  auto other = rec;
  other.generation.revision = 99;
  auto superseded = rec;
  superseded.superseded = true;
  // The four probes cover a first try that works, a first failure followed by a success, two
  // failures, and a failure with no second try.
  const ProbeEvidence primary_ok{ok204(), std::nullopt};
  const ProbeEvidence review_ok{failed("timeout"), ok204()};
  const ProbeEvidence both_failed{failed("timeout"), failed("connect")};
  const ProbeEvidence primary_failed_alone{failed("timeout"), std::nullopt};
  // The probe is held by reference, so the probes above must outlive the table; the latest record
  // is copied.
  struct Case {
    const ProbeEvidence& probe;
    std::optional<FaultEvidence> latest;
    FaultDecision want;
  };
  // A first-try success can close an open record but does not start one. A success on the second
  // try means there was a short fault, so with no record it asks for a new one. Two failures leave
  // an open record of the same generation alone, and ask for a new one when the latest is
  // resolved, superseded or absent. A lone first failure changes nothing.
  const Case cases[] = {
      {primary_ok, rec, FaultDecision::Resolve},
      {primary_ok, resolved, FaultDecision::Nothing},
      {primary_ok, std::nullopt, FaultDecision::Nothing},
      {primary_ok, other, FaultDecision::Nothing},
      {review_ok, rec, FaultDecision::Resolve},
      {review_ok, resolved, FaultDecision::Nothing},
      {review_ok, std::nullopt, FaultDecision::NewRecord},
      {both_failed, rec, FaultDecision::Nothing},
      {primary_failed_alone, rec, FaultDecision::Nothing},
      {both_failed, resolved, FaultDecision::NewRecord},
      {both_failed, std::nullopt, FaultDecision::NewRecord},
      {both_failed, superseded, FaultDecision::NewRecord},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(generation_changed(c.latest, g, c.probe), c.want) << "case " << i++;
}

// Puts the fake host into a state in which a generation can be built, with the system proxy on at
// port 7890 and the same port in the store. The writer samples that state itself.
class FaultWriter : public FaultFile {
 protected:
  void SetUp() override {
    FaultFile::SetUp();
    controller_->set_enabled_port(7890);
    host_.edit_store([&](core::StoreSchema& s) { s.engine.mixed_port = 7890; });
  }
  // Dereferences without a check, so it may only be called while the state is settled. The five
  // seconds only need to lie far enough ahead, since sample_scutil_nwi cuts them to its own one
  // second.
  Generation now() { return *sample_network_context(host_.context, clock_.monotonic() + 5s); }
  // Declared before the host, which is constructed from it; members are initialised in declaration
  // order.
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
};

TEST_F(FaultWriter, WritesThePairPrivatelyWhileTheGenerationHolds) {
  auto rec = sample_record();
  // The fixed generation of the sample has a made-up session and digests and could not match the
  // host, so the current one takes its place.
  rec.generation = now();
  persist_fault_evidence(host_.context, rec.generation, rec, std::nullopt);
  EXPECT_EQ(slurp(file()), wrap(write_fault_evidence(rec), "null"));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the file, and below, enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(host_.events_named("sysproxy://fault-updated").size(), 1u);
  EXPECT_EQ(host_.events_named("sysproxy://fault-updated")[0].second, "null");
  // Nothing but the evidence file may remain in the directory, so a leftover temporary file would
  // fail here.
  for (const auto& e : fs::directory_iterator(data())) EXPECT_EQ(e.path().filename(), kFaultFileName);

  // A counted change since the caller's sample: nothing written, nothing emitted.
  const std::string before = slurp(file());
  sysproxy::bump_takeover_revision();
  auto moved = rec;
  // The content differs from the stored record, so a write that went through by mistake would show
  // in the comparison below.
  moved.mixed_port_ok = false;
  persist_fault_evidence(host_.context, rec.generation, moved, rec);
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(host_.events_named("sysproxy://fault-updated").size(), 1u);
}

TEST_F(FaultWriter, ARecordOverTheCapIsNotWritten) {
  auto rec = sample_record();
  rec.generation = now();
  // Grow a record to exactly the cap: written.
  auto big = rec;
  // One empty entry, so its brackets and quotes are already counted in the base size.
  big.sysproxy_observed = {std::string()};
  const std::size_t base = write_fault_evidence(big).size();
  // Each x adds exactly one byte because it needs no JSON escape, so base plus (cap minus base)
  // gives the cap itself.
  big.sysproxy_observed = {std::string(kFaultRecordCap - base, 'x')};
  ASSERT_EQ(write_fault_evidence(big).size(), kFaultRecordCap);
  persist_fault_evidence(host_.context, rec.generation, big, std::nullopt);
  const std::string written = slurp(file());
  EXPECT_EQ(written, wrap(write_fault_evidence(big), "null"));
  // One byte past it, as the previous record: nothing written, the old file stays, no event.
  auto bigger = big;
  bigger.sysproxy_observed = {std::string(kFaultRecordCap - base + 1, 'x')};
  // The latest record is small here and only the previous one is too large, which shows that the
  // pair is refused as a whole instead of being written without its previous half.
  persist_fault_evidence(host_.context, rec.generation, rec, bigger);
  EXPECT_EQ(slurp(file()), written);
  EXPECT_EQ(host_.events_named("sysproxy://fault-updated").size(), 1u);
  for (const auto& e : fs::directory_iterator(data())) EXPECT_EQ(e.path().filename(), kFaultFileName);
}

TEST_F(FaultWriter, TheAnswerMarksALatestRecordOfAGoneStateSuperseded) {
  // Two levels of answer: the outer value tells whether the command succeeded, and the JSON inside
  // is null when there is nothing to show.
  auto answer = fault_evidence_answer(host_.context);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null()) << "no file: null, not an error";

  auto rec = sample_record();
  rec.generation = now();
  // The previous record keeps its made-up generation, which does not match the host. If the answer
  // compared it too, it would come back marked.
  persist_fault_evidence(host_.context, rec.generation, rec, sample_record());
  answer = fault_evidence_answer(host_.context);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["latest"]["superseded"], false);
  EXPECT_EQ((*answer)["previous"]["superseded"], false) << "the previous record is never re-marked";
  EXPECT_EQ(answer->dump().find(R"({"latest":{"controller":)"), 0u) << "keys in byte order";

  // The edit changes the TUN flag and the configuration digest but not the revision, so undoing it
  // brings back an equal generation and the mark goes away.
  host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = true; });
  EXPECT_EQ((*fault_evidence_answer(host_.context))["latest"]["superseded"], true);
  host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = false; });
  EXPECT_EQ((*fault_evidence_answer(host_.context))["latest"]["superseded"], false) << "the mark is the answer's only";
  controller_->set_enabled_port(std::nullopt);
  EXPECT_EQ((*fault_evidence_answer(host_.context))["latest"]["superseded"], true);
  controller_->set_enabled_port(7890);
  // Comes after the reversible changes, because the test does not undo a bumped revision as it did
  // the flag and the port.
  sysproxy::bump_takeover_revision();
  EXPECT_EQ((*fault_evidence_answer(host_.context))["latest"]["superseded"], true);
  EXPECT_NE(slurp(file()).find(R"("superseded":false)"), std::string::npos) << "the file is not changed";

  // A resolved record is answered as stored, without a sample.
  auto resolved = rec;
  // The revision was bumped above and scutil is made to fail below, so any comparison with the
  // present state would mark this record. It stays unmarked only because a resolved record is not
  // compared.
  resolved.resolved_at_ms = 9;
  std::ofstream(file()) << wrap(write_fault_evidence(resolved), "null");
  control("scutil", {{"fail_status", 1}});
  EXPECT_EQ((*fault_evidence_answer(host_.context))["latest"]["superseded"], false);
}

TEST_F(FaultWriter, ASecondWriterGivesUpAtOnce) {
  auto rec = sample_record();
  rec.generation = now();
  {
    // Held by this same thread until the block ends. A writer that waited for it would hang the
    // test, so returning at all is part of what is checked.
    const auto other_writer = try_hold_fault_evidence_writer();
    ASSERT_TRUE(other_writer);
    persist_fault_evidence(host_.context, rec.generation, rec, std::nullopt);  // returns without waiting
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(host_.events_named("sysproxy://fault-updated").empty());
  // The same call with the same arguments now writes the file, so the held writer was the only
  // thing that stopped it before.
  persist_fault_evidence(host_.context, rec.generation, rec, std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
}

}  // namespace
}  // namespace velmoran::app::guard

// The journal's lines: every kind of record read back as written, lines cut
// short by a crash at every byte, damaged lines in the middle, and files that
// are no journal of this agent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_records.h"

namespace marrowfen::journal {
namespace {

const std::string AGENT = "https://connect.marrowfen.example|42";

// `members` is merged last, so a member named `kind`, `job` or `time` would replace the value set
// here.
Json step(const char* kind, const std::string& job, double time, Json members = Json::object()) {
  Json record = {{"kind", kind}, {"job", job}, {"time", time}};
  record.update(members);
  return record;
}

std::string journal_text(const std::vector<Json>& records) {
  std::string text = encode_line(header_record(AGENT, 100));
  for (const Json& record : records) text += encode_line(record);
  return text;
}

JobTable table_of(const std::vector<Json>& records) {
  JobTable table;
  for (const Json& record : records) table.apply(record);
  return table;
}

// The steps of one job's road, in order.
std::vector<Json> road_of(const std::string& job) {
  // The times run from 101 to 105 so that each time in an entry can be traced to its record; the
  // accent, the quotes and the line break make the encoder escape.
  return {
      step("received", job, 101),
      step("printing", job, 102, {{"printer", "Label Désk"}}),
      step("posting", job, 103, {{"printer", "Label Désk"}, {"endpoint", "http://10.0.0.7:8100"}}),
      step("outcome", job, 104, {{"status", "succeeded"}, {"detail", "printed \"ok\"\nline two"}}),
      step("taken", job, 105),
  };
}

TEST(JournalRecordsTest, EveryKindOfRecordReadsBackAsWritten) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    JobEntry expected;
  };
  JobEntry full;
  full.job_id = "981";
  full.first_time = 101;
  full.last_time = 105;
  full.received = 101;
  full.printing = 102;
  full.posted = 103;
  full.printer = "Label Désk";
  full.endpoint = "http://10.0.0.7:8100";
  full.status = "succeeded";
  full.detail = "printed \"ok\"\nline two";
  full.outcome_time = 104;
  full.final = Final::taken;
  full.final_time = 105;

  JobEntry given_up;
  given_up.job_id = "7";
  // `emplace` returns a reference to the value just stored, so one statement sets both `received`
  // and `first_time` to 10.
  given_up.first_time = given_up.received.emplace(10);
  given_up.status = "failed";
  given_up.detail = "Downloaded PDF checksum does not match the print job.";
  given_up.outcome_time = 11;
  given_up.final = Final::given_up;
  given_up.final_time = given_up.last_time = 12;

  JobEntry unanswered;
  unanswered.job_id = "8";
  // With no `received` line the entry begins at its earliest record, the `printing` at 20, and
  // `received` stays empty.
  unanswered.first_time = unanswered.printing.emplace(20);
  unanswered.last_time = unanswered.posted.emplace(21);
  unanswered.printer = "Desk";
  unanswered.endpoint = "http://h:1";

  const std::vector<Case> cases = {
      {"the whole road", road_of("981"), full},
      {"a failed download given up",
       {step("received", "7", 10),
        step("outcome", "7", 11, {{"status", "failed"}, {"detail", "Downloaded PDF checksum does not match the print job."}}),
        step("given_up", "7", 12)},
       given_up},
      {"posted, no answer, no `received` read",
       {step("printing", "8", 20, {{"printer", "Desk"}}),
        step("posting", "8", 21, {{"printer", "Desk"}, {"endpoint", "http://h:1"}})},
       unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is parsed twice, here from one line per step and below from a single `job_record`
    // line. Both must give the same entry, or a rewrite would change what the journal knows.
    const ParsedJournal parsed = parse_journal(journal_text(c.records), AGENT);
    EXPECT_EQ(parsed.verdict, ParsedJournal::Verdict::sound);
    ASSERT_EQ(parsed.jobs.size(), 1u);
    EXPECT_EQ(parsed.jobs.entries().front(), c.expected);

    // The one line of a rewritten journal says the same.
    const ParsedJournal rewritten = parse_journal(journal_text({job_record(c.expected)}), AGENT);
    EXPECT_EQ(rewritten.verdict, ParsedJournal::Verdict::sound);
    ASSERT_EQ(rewritten.jobs.size(), 1u);
    EXPECT_EQ(rewritten.jobs.entries().front(), c.expected);
  }
}

TEST(JournalRecordsTest, LinesAreOneCheckedAsciiObjectEach) {
  // The format that journals on disk keep.
  EXPECT_EQ(encode_line(header_record("https://connect.example|42", 1767225600.25)),
            "4806086f {\"kind\": \"journal\", \"format\": 1, \"agent\": \"https://connect.example|42\", "
            "\"time\": 1767225600.25}\n");
  EXPECT_EQ(encode_line(Json{{"kind", "posting"}, {"job", "981"}, {"time", 1767225602.0}, {"printer", "Label Desk"},
                             {"endpoint", "http://10.0.0.7:8100"}}),
            "d835fcf2 {\"kind\": \"posting\", \"job\": \"981\", \"time\": 1767225602.0, \"printer\": "
            "\"Label Desk\", \"endpoint\": \"http://10.0.0.7:8100\"}\n");
  // The text holds a letter outside ASCII and a line end; left raw, the latter would split the
  // record in two for a reader that goes by lines.
  const std::string line = encode_line(step("printing", "1", 5, {{"printer", "Étiquettes\n"}}));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(line.substr(8, 2), " {");
  ASSERT_TRUE(decode_line(line.substr(0, line.size() - 1)));
  EXPECT_EQ((*decode_line(line.substr(0, line.size() - 1)))["printer"], "Étiquettes\n");
}

TEST(JournalRecordsTest, AHandedOutAgainJobStartsAfreshUnlessItWasPosted) {
  JobTable table = table_of({
      step("received", "1", 1),
      step("outcome", "1", 2, {{"status", "failed"}, {"detail", "download failed"}}),
      step("received", "2", 3),
      step("posting", "2", 4, {{"printer", "P"}, {"endpoint", "http://p"}}),
      step("received", "1", 5),   // never posted: a new attempt
      step("received", "2", 6),   // posted: what is known stays
  });
  ASSERT_TRUE(table.find("1"));
  // The second `received`, at 5, replaced the unposted attempt, its failure included.
  EXPECT_FALSE(table.find("1")->status);
  EXPECT_EQ(table.find("1")->first_time, 5);
  ASSERT_TRUE(table.find("2"));
  EXPECT_EQ(table.find("2")->posted, 4);
  EXPECT_EQ(table.find("2")->received, 6);
  // Job 1 started over at 5 and moved behind job 2, which began at 3 and kept its place although
  // it was received again at 6.
  EXPECT_EQ(table.entries().back().job_id, "1");   // in the order they (last) began
}

// A crash while the last line was being written leaves any part of it: each
// is ignored, and what stood before is read whole.
TEST(JournalRecordsTest, ALastLineCutShortAtAnyByteIsIgnored) {
  const std::vector<Json> road = road_of("981");
  const std::vector<Json> before(road.begin(), road.end() - 2);   // up to the post
  const std::string head = journal_text(before);
  const std::string last = encode_line(road[road.size() - 2]);   // the outcome
  const JobTable expected = table_of(before);

  // The longest cut drops only the line end: checksum and object are complete, yet the line counts
  // as torn, because the line end is what completes it. At cut 0 nothing follows the last whole
  // line, so there is no torn tail.
  for (std::size_t cut = 0; cut < last.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const ParsedJournal parsed = parse_journal(head + last.substr(0, cut), AGENT);
    EXPECT_EQ(parsed.verdict, ParsedJournal::Verdict::sound);
    EXPECT_EQ(parsed.torn_tail, cut > 0);
    ASSERT_EQ(parsed.jobs.size(), 1u);
    EXPECT_EQ(parsed.jobs.entries().front(), expected.entries().front());
  }
  // Also when the file system left zeros where the line was to go.
  const ParsedJournal zeros = parse_journal(head + std::string(40, '\0'), AGENT);
  EXPECT_EQ(zeros.verdict, ParsedJournal::Verdict::sound);
  EXPECT_EQ(zeros.jobs.entries().front(), expected.entries().front());
  // And the whole line is read.
  const ParsedJournal whole = parse_journal(head + last, AGENT);
  EXPECT_FALSE(whole.torn_tail);
  EXPECT_EQ(whole.jobs.entries().front().status, "succeeded");
}

// A line in the middle that fails its check is damage, not a torn write: the
// journal says so, and every line that passes is still read.
TEST(JournalRecordsTest, DamagedLinesInTheMiddleAreNamedAndTheRestIsRead) {
  std::vector<Json> records = road_of("1");
  const std::vector<Json> second = road_of("2");
  records.insert(records.end(), second.begin(), second.end());
  const std::string good = journal_text(records);

  struct Case {
    const char* name;
    std::string text;
  };
  std::string flipped = good;
  const std::size_t third_line = flipped.find('\n', flipped.find('\n', flipped.find('\n') + 1) + 1) + 1;
  // Offset 20 lies past the checksum, the space and `{"kind": "p`, so `posting` becomes `pnsting`.
  // Without the checksum this would pass for an unknown kind and be skipped in silence.
  flipped[third_line + 20] ^= 0x01;   // the posting of job 1
  std::string bad_member = good;
  // `encode_line` gives this record a valid checksum, so it takes the check of its members to
  // refuse the status `printed`.
  const std::string wrong = encode_line(step("outcome", "1", 104, {{"status", "printed"}, {"detail", ""}}));
  bad_member.insert(third_line, wrong);
  const std::vector<Case> cases = {
      {"a flipped bit", flipped},
      {"a checked line whose members are wrong", bad_member},
      {"a line without its checksum", good.substr(0, third_line) + "{\"kind\": \"taken\"}\n" + good.substr(third_line)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedJournal parsed = parse_journal(c.text, AGENT);
    EXPECT_EQ(parsed.verdict, ParsedJournal::Verdict::damaged);
    EXPECT_EQ(parsed.problem, "1 of its lines failed their check, the first at line 4");
    ASSERT_EQ(parsed.jobs.size(), 2u);
    EXPECT_EQ(*parsed.jobs.find("2"), table_of(second).entries().front());
    // Job 1's outcome stands after the bad line, so `succeeded` shows that reading went on past
    // it.
    EXPECT_EQ(parsed.jobs.find("1")->status, "succeeded");
  }
}

TEST(JournalRecordsTest, FilesThatAreNoJournalOfThisAgent) {
  using Verdict = ParsedJournal::Verdict;
  const std::string header = encode_line(header_record(AGENT, 1));
  std::string bad_header = header;
  // Picks a digit that differs from the one present, so the checksum is wrong whatever the header
  // encodes to.
  bad_header[0] = bad_header[0] == '0' ? '1' : '0';
  Json future = header_record(AGENT, 1);
  // Changed before encoding, so the line passes its checksum and is refused for its format alone.
  future["format"] = 2;
  struct Case {
    const char* name;
    std::string text;
    Verdict verdict;
    std::string problem;
  };
  // The binary text is given a length because it holds zero bytes, at which a plain literal would
  // end; the literal is split so that `\x7f` does not take the `E` as another hex digit.
  const std::vector<Case> cases = {
      {"nothing", "", Verdict::empty, ""},
      {"just a header", header, Verdict::sound, ""},
      {"text without a line end", "hello", Verdict::unreadable, "it holds no complete line"},
      {"lines of something else", "hello\nworld\n", Verdict::unreadable, "it does not begin as a job journal"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n\xff\xfe", 14), Verdict::unreadable,
       "it does not begin as a job journal"},
      {"a header that fails its check", bad_header, Verdict::unreadable, "it does not begin as a job journal"},
      {"a record before any header", encode_line(step("received", "1", 1)), Verdict::unreadable,
       "it does not begin as a job journal"},
      {"a later format", encode_line(future), Verdict::unreadable, "its format 2 is not known"},
      {"another agent's journal", encode_line(header_record("https://connect.marrowfen.example|43", 1)),
       Verdict::foreign, "it belongs to another agent"},
      {"a second header", header + header, Verdict::damaged, "1 of its lines failed their check, the first at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedJournal parsed = parse_journal(c.text, AGENT);
    EXPECT_EQ(parsed.verdict, c.verdict);
    EXPECT_EQ(parsed.problem, c.problem);
    EXPECT_TRUE(parsed.jobs.empty());
  }
}

TEST(JournalRecordsTest, RecordsOfKindsNotKnownArePassedOver) {
  // The unknown record has neither job nor time and still does not count as damage, so a journal
  // with further kinds of records stays readable.
  const ParsedJournal parsed =
      parse_journal(journal_text({step("received", "1", 1), {{"kind", "printer_paused"}, {"printer", "P"}}}), AGENT);
  EXPECT_EQ(parsed.verdict, ParsedJournal::Verdict::sound);
  EXPECT_EQ(parsed.jobs.size(), 1u);
}

}  // namespace
}  // namespace marrowfen::journal

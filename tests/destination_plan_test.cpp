// How a destination is written, step by step and fallback by fallback,
// against the manual's DESTINATIONS as the page itself states it: each case
// names the words of the manual it keeps, and the test finds them there.
#include "destination_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The manual's DESTINATIONS as plain text: its opening paragraph, and each
// kind of destination with what it gets.
struct manual_row {
    // The text after plain_line() has read it, so font macros and the escapes it knows are already
    // gone. Tests find a row by comparing this string exactly: a changed word, comma or space in
    // the page's heading makes the cases naming it fail.
    std::string heading;
    // The paragraph's source lines joined by single spaces, which lets a case quote words that run
    // over a line break in the page.
    std::string text;
};

// A line of the page as it reads: a font macro's words joined (alternating
// fonts run together, as they print), the dash and backslash escapes
// printed.
std::string plain_line(const std::string& line)
{
    // Built in two passes: the words are first gathered here with their escapes still in them,
    // then the escapes are printed into a second string. Quoted, unquoted and plain text thus
    // share one treatment of escapes.
    std::string text;
    std::string macro;
    std::size_t place = 0;
    // A request line starts with a dot. For ".BR a b" the first space is at 3, so the macro is
    // "BR" and reading goes on at 4. A request with no space has no words: place becomes the
    // line's size, the loop below does not run, and the result is empty.
    if (!line.empty() && line[0] == '.') {
        place = line.find(' ');
        macro = line.substr(1, place == std::string::npos ? std::string::npos : place - 1);
        place = place == std::string::npos ? line.size() : place + 1;
    }
    bool alternating = macro.size() == 2;
    bool first = true;
    while (place < line.size()) {
        // Spaces between a macro's arguments only separate them; those that print are either
        // inside quotes or put back below. On a text line this drops just the leading ones, since
        // the rest is taken in one piece.
        if (line[place] == ' ') {
            ++place;
            continue;
        }
        std::string word;
        // Quotes group words only for a macro; on a text line they are characters that print. In
        // .BR /dev/stdout ", " /dev/stderr the quoted comma and space survive, which gives
        // "/dev/stdout, /dev/stderr".
        if (!macro.empty() && line[place] == '"') {
            std::size_t end = line.find('"', place + 1);
            // With no closing quote, end is npos and the count comes out far larger than the line;
            // substr cuts it to what is left, so the word runs to the end of the line.
            word = line.substr(place + 1, end - place - 1);
            place = end == std::string::npos ? line.size() : end + 1;
        } else {
            // A text line is one single word up to its end, so its inner spacing is kept as
            // written and the loop is done after it.
            std::size_t end = macro.empty() ? line.size() : line.find(' ', place);
            word = line.substr(place, end == std::string::npos ? std::string::npos : end - place);
            place = end == std::string::npos ? line.size() : end;
        }
        if (!first && !alternating)
            text += ' ';
        text += word;
        first = false;
    }
    std::string printed;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Only the two escapes named here are turned into what they print; any other backslash
        // sequence stays in the text as it is. The size check keeps a backslash that ends the text
        // from looking past it.
        if (text[index] == '\\' && index + 1 < text.size() &&
            (text[index + 1] == '-' || text[index + 1] == 'e')) {
            printed += text[index + 1] == '-' ? '-' : '\\';
            // Steps over the escape's second character, which the line above has already accounted
            // for: "set\-ID" becomes "set-ID", not "set--ID".
            ++index;
        } else
            printed += text[index];
    }
    return printed;
}

// The section's rows: the first, headed "", is its opening paragraph, and
// each paragraph after the rows is one headed ".PP".
std::vector<manual_row> destination_rows()
{
    std::vector<manual_row> rows;
    std::FILE* page = std::fopen(DESTINATIONS_MANUAL_PAGE, "r");
    EXPECT_NE(page, nullptr) << DESTINATIONS_MANUAL_PAGE;
    // The failed expectation above does not end the test. With no rows, the first test then stops
    // at its first heading, and the second fails each case's check of the manual.
    if (page == nullptr)
        return rows;
    // A line longer than the buffer would come in pieces, each handled as a line of its own and
    // joined to the one before by a space, so the page's lines have to stay shorter than this for
    // the words to match.
    char buffer[4096];
    bool in_section = false;
    bool heading_next = false;
    while (std::fgets(buffer, sizeof buffer, page) != nullptr) {
        std::string line = buffer;
        // The last line of a file may lack its newline, so it is removed only where there is one.
        // The exact comparisons below depend on its being gone.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // Looked at before the section check, because a section heading is what turns reading on
        // and, at the next section, off again. The name has to match the whole line: quotes or a
        // trailing space around it would leave the section unread.
        if (line.rfind(".SH", 0) == 0) {
            in_section = line == ".SH DESTINATIONS";
            // This row takes the opening paragraph, and it also means rows is not empty while
            // in_section is set, which rows.back() below relies on.
            if (in_section)
                rows.push_back({});
            continue;
        }
        if (!in_section)
            continue;
        // Matches only the bare request. With an indent after it, as in ".TP 8", the line would be
        // taken as text and the row's heading would be lost in the paragraph before.
        if (line == ".TP") {
            heading_next = true;
            continue;
        }
        // Ends the text of the last row, so that a closing paragraph is not credited to that kind
        // of destination. Several rows may bear this same heading.
        if (line == ".PP") {
            rows.push_back({".PP", ""});
            continue;
        }
        // Exactly one line after the tag request is the heading; the lines after it are the row's
        // text until the next request recognised above.
        if (heading_next) {
            rows.push_back({plain_line(line), ""});
            heading_next = false;
            continue;
        }
        std::string& text = rows.back().text;
        text += (text.empty() ? "" : " ") + plain_line(line);
    }
    (void)std::fclose(page);
    return rows;
}

// The first row of that heading, or null where there is none. The pointer is into the vector
// given, so it holds only while that vector lives and is not changed.
const manual_row* row_headed(const std::vector<manual_row>& rows, const std::string& heading)
{
    auto found =
        std::find_if(rows.begin(), rows.end(), [&](const manual_row& row) { return row.heading == heading; });
    return found == rows.end() ? nullptr : &*found;
}

// Whether a row of that heading holds the words.
bool manual_says(const std::vector<manual_row>& rows, const std::string& heading, const std::string& words)
{
    // Looks through all rows of the heading rather than the first, since the ".PP" paragraphs
    // share one. Empty words are found in any text, so a case with none still requires that the
    // heading exists.
    return std::any_of(rows.begin(), rows.end(), [&](const manual_row& row) {
        return row.heading == heading && row.text.find(words) != std::string::npos;
    });
}

destination_facts with_kind(destination_kind kind)
{
    destination_facts facts;
    facts.kind = kind;
    return facts;
}

// A plain file the open gave, named by the path itself, of one name.
destination_facts plain_file()
{
    destination_facts facts = with_kind(destination_kind::opened);
    facts.plain_file = true;
    facts.named_directly = true;
    return facts;
}

// Works on its own copy and returns it, so one base set of facts serves many cases. The change
// must take its argument by reference, as the lambdas here do with auto&, or its edit is lost.
template <typename change_type> destination_facts changed(destination_facts facts, change_type change)
{
    change(facts);
    return facts;
}

struct first_step_case {
    // The manual's row ("" for its opening paragraph), the words its text
    // begins with, and words it holds that this case is.
    const char* heading;
    // Compared with the very start of the row's text, whereas the words of holds may stand
    // anywhere in it. An empty holds asks nothing more of the manual.
    const char* begins;
    const char* holds;
    destination_facts facts;
    destination_step expected;
};

// Ties three things together for each case: the manual has the row, the row says the quoted words,
// and first_step() gives the step those words describe. A change to the manual's wording or to the
// plan fails here until the other follows.
TEST(destination_plan, the_first_step_is_the_manual_s_row_for_what_the_open_gave)
{
    // Two cases may have the same facts where the manual gives two reasons for one: a path through
    // a link and a path mounted over both come down to named_directly being false.
    const first_step_case cases[] = {
        {"", "A run opens destination for writing as open(2) would",
         "where the system refuses it (no write permission for this user, a read-only file system, an "
         "immutable or append-only file, a folder, a folder that is not there, the kernel's protection of "
         "links and of other users' files in sticky folders) the run says fopen file error and changes "
         "nothing.",
         with_kind(destination_kind::refused), destination_step::not_opened},
        {"an empty path", "fopen file error; nothing is made.", "", with_kind(destination_kind::unnamed),
         destination_step::not_opened},
        {"/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N",
         "written through the run's own descriptor, at its offset, and never renamed over", "",
         with_kind(destination_kind::descriptor), destination_step::through_descriptor},
        {"nothing there yet", "written to a new file that has no name yet", "",
         with_kind(destination_kind::absent), destination_step::create_unnamed},
        {"nothing there yet", "written to a new file that has no name yet", "in an append-only folder",
         changed(with_kind(destination_kind::absent), [](auto& facts) { facts.folder_append_only = true; }),
         destination_step::create_unnamed},
        {"a link that leads nowhere yet", "the file is made by the open that follows the link", "",
         with_kind(destination_kind::dangling_link), destination_step::create_through_link},
        {"a device, a FIFO, a terminal", "written in place, as the open reaches it.", "",
         with_kind(destination_kind::opened), destination_step::in_place},
        {"a plain file the path names, of one name",
         "written to a new file beside it, which one rename puts in its place", "", plain_file(),
         destination_step::make_like_old},
        {"any other plain file", "written in place:", "through a link (the link stays a link",
         changed(plain_file(), [](auto& facts) { facts.named_directly = false; }),
         destination_step::in_place},
        {"any other plain file", "written in place:", "mounted over the path",
         changed(plain_file(), [](auto& facts) { facts.named_directly = false; }),
         destination_step::in_place},
        {"any other plain file", "written in place:", "with other hard links (every name gets the image)",
         changed(plain_file(), [](auto& facts) { facts.other_hard_links = true; }),
         destination_step::in_place},
        {"any other plain file", "written in place:", "with set-ID bits",
         changed(plain_file(), [](auto& facts) { facts.set_id = true; }), destination_step::in_place},
        {"any other plain file", "written in place:", "in an append-only folder",
         changed(plain_file(), [](auto& facts) { facts.folder_append_only = true; }),
         destination_step::in_place},
    };
    std::vector<manual_row> rows = destination_rows();
    for (const first_step_case& test : cases) {
        SCOPED_TRACE(std::string(test.heading) + ": " + test.holds);
        const manual_row* row = row_headed(rows, test.heading);
        // Ends the whole test, because the lines below read through the pointer. The wording
        // checks after it only record a failure, so first_step() is still checked when the
        // manual's words have moved.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text.rfind(test.begins, 0), 0U) << row->text;
        EXPECT_NE(row->text.find(test.holds), std::string::npos) << row->text;
        EXPECT_EQ(first_step(test.facts), test.expected);
    }
    // A row the manual adds is a case this test must be given.
    for (const manual_row& row : rows) {
        // The paragraphs after the rows have no kind of destination as a heading, so they count as
        // covered from the start. The opening paragraph, headed "", does need its case.
        bool covered = row.heading == ".PP";
        for (const first_step_case& test : cases)
            covered = covered || row.heading == test.heading;
        EXPECT_TRUE(covered) << "the manual's row \"" << row.heading << "\" has no case here";
    }
}

// The cases fill this by position, and the two flags stand side by side with the same type: the
// first is looked_again, the second append_only_folder. Swapping them would still compile.
struct fallback_case {
    // The manual's row and the words in it that say what follows, or ""
    // where the manual leaves the step unsaid (how a rename is made).
    const char* heading;
    const char* holds;
    destination_step after;
    step_status did;
    bool looked_again;
    bool append_only_folder;
    destination_step expected;
};

// Takes each transition alone: a step, how it ended, and the step next_step() must give. No
// destination is written, so outcomes that need a special file system or a race are just values in
// the table.
TEST(destination_plan, each_step_is_followed_as_the_manual_says)
{
    using step = destination_step;
    using status = step_status;
    // Has to equal the heading as plain_line() prints it, as does the one below.
    constexpr const char* NOTHING_THERE = "nothing there yet";
    constexpr const char* PLAIN_FILE = "a plain file the path names, of one name";
    // Some pairs differ in one flag only and pin what it decides. After create_unnamed ends as
    // unsupported, an ordinary folder leads to create_by_rename and an append-only one to
    // create_at_name; after it ends as taken, the first look leads to look_again and the second to
    // not_opened.
    const fallback_case cases[] = {
        // A new file.
        {NOTHING_THERE, "given the name only once it is whole, by a call that replaces nothing",
         step::create_unnamed, status::done, false, false, step::written},
        {NOTHING_THERE,
         "Where the file system has no files without a name (macOS, some network and FUSE file systems), a "
         "private file in the folder stands in",
         step::create_unnamed, status::unsupported, false, false, step::create_by_rename},
        {NOTHING_THERE,
         "in an append-only folder, whose names cannot be removed, the file is made at its name",
         step::create_unnamed, status::unsupported, false, true, step::create_at_name},
        {NOTHING_THERE,
         "Where the file system can neither rename without replacing nor give a file a second name "
         "(exfat-fuse), the file is made at its name by an open that creates it and nothing else",
         step::create_by_rename, status::unsupported, false, false, step::create_at_name},
        {NOTHING_THERE, "", step::create_by_rename, status::done, false, false, step::written},
        {NOTHING_THERE, "", step::create_at_name, status::done, false, false, step::written},
        {NOTHING_THERE,
         "A file made at the name in the meantime, by another run or by another user, is not replaced: it "
         "gets what its kind gets here.",
         step::create_unnamed, status::taken, false, false, step::look_again},
        {NOTHING_THERE, "", step::create_by_rename, status::taken, false, false, step::look_again},
        {NOTHING_THERE, "", step::create_at_name, status::taken, false, false, step::look_again},
        // Made and gone again between the two looks: left to whoever races
        // for the name.
        {NOTHING_THERE, "", step::create_unnamed, status::taken, true, false, step::not_opened},
        {NOTHING_THERE, "", step::create_unnamed, status::refused, false, false, step::not_opened},
        {NOTHING_THERE, "", step::create_by_rename, status::refused, false, false, step::not_opened},
        {NOTHING_THERE, "", step::create_by_rename, status::failed, false, false, step::failed},
        {NOTHING_THERE, "", step::create_at_name, status::failed, false, false, step::failed},
        // A replace.
        {PLAIN_FILE, "", step::make_like_old, status::done, false, false, step::name_over_old},
        {PLAIN_FILE, "", step::name_over_old, status::done, false, false, step::written},
        {PLAIN_FILE, "Otherwise it is written in place, keeping them", step::make_like_old, status::differs,
         false, false, step::in_place},
        {".PP",
         "A plain file whose disk has room for the image but not for a second copy of it is written in "
         "place.",
         step::make_like_old, status::no_room, false, false, step::in_place},
        {PLAIN_FILE, "", step::make_like_old, status::refused, false, false, step::in_place},
        {PLAIN_FILE, "", step::make_like_old, status::failed, false, false, step::failed},
        {PLAIN_FILE,
         "a link, a FIFO or another file put at the name meanwhile is left there, and the file the open gave "
         "is written in place.",
         step::name_over_old, status::taken, false, false, step::in_place},
        {PLAIN_FILE, "", step::name_over_old, status::unsupported, false, false, step::checked_rename},
        {PLAIN_FILE, "", step::name_over_old, status::refused, false, false, step::in_place},
        {PLAIN_FILE, "", step::name_over_old, status::failed, false, false, step::failed},
        {PLAIN_FILE, "", step::checked_rename, status::done, false, false, step::written},
        {PLAIN_FILE, "", step::checked_rename, status::taken, false, false, step::in_place},
        {PLAIN_FILE, "", step::checked_rename, status::refused, false, false, step::in_place},
        {PLAIN_FILE, "", step::checked_rename, status::failed, false, false, step::failed},
        // Written where it is.
        {"a device, a FIFO, a terminal", "", step::in_place, status::done, false, false, step::written},
        {"a device, a FIFO, a terminal", "", step::in_place, status::refused, false, false, step::not_opened},
        {"a device, a FIFO, a terminal", "", step::in_place, status::failed, false, false, step::failed},
        {"/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N", "", step::through_descriptor, status::done,
         false, false, step::written},
        {"/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N", "", step::through_descriptor, status::failed,
         false, false, step::failed},
        {"a link that leads nowhere yet", "", step::create_through_link, status::done, false, false,
         step::written},
        {"a link that leads nowhere yet", "", step::create_through_link, status::refused, false, false,
         step::not_opened},
    };
    std::vector<manual_row> rows = destination_rows();
    for (const fallback_case& test : cases) {
        // The step and status appear as their enumerators' integer values, which must be looked up
        // in the enums to tell which case failed.
        SCOPED_TRACE(std::string(test.heading) + ", step " + std::to_string(static_cast<int>(test.after)) +
                     ", status " + std::to_string(static_cast<int>(test.did)));
        EXPECT_TRUE(manual_says(rows, test.heading, test.holds));
        // The kind is absent for all cases, those of a replace or a descriptor included; what
        // varies between them is the step, its status, the folder flag and whether the name was
        // looked at again.
        destination_facts facts = with_kind(destination_kind::absent);
        facts.folder_append_only = test.append_only_folder;
        EXPECT_EQ(next_step(test.after, test.did, facts, test.looked_again), test.expected);
    }
}

} // namespace

// The reading rules of FASTA and FASTQ as tables of inputs and the records
// they must give; the tests of the C readers and of the C++ face read them.
#include "helpers.h"

// Two tables pair input text with the exact records that reading it must give, one for FASTA and
// one for FASTQ. Each call builds a new vector, so a caller may change its copy. The two-record
// text of each format is used once as it stands and once through crlf, and both rows expect the
// same records. The block output tests also write out the expected records of all rows, so a new
// row adds to their input too. These strings are built during static initialisation, so another
// file's static initialiser must not call the functions.
static const std::string fastaTwoRecords = ">r1 desc here\nACGT\nGG\n>r2\nTT\n";

// In the header, TAB and CR are deleted wherever they stand, and the first space left parts name
// from comment: ">\t\rr\t\r1\r\t \r\tx\t\ty\r\n" shrinks to "r1 xy", giving "r1" and "xy".
// Sequence lines follow other rules: a TAB or lone CR is data there, except in the run directly
// after the header.
std::vector<ReadCase> fastaReadCases() {
    // Position decides what '>' means: before the first record it counts anywhere in a line,
    // afterwards only at a line's start. A final '>' gives an empty record only when no record
    // came before it. A line of spaces is not blank, so "A C", "  " and "G" join to "A C  G".
    // Inputs holding NUL need raw, since a plain literal would stop at the first one.
    return {
        {"two records", fastaTwoRecords, {fa("r1", "desc here", "ACGTGG"), fa("r2", "", "TT")}},
        {"CR LF line ends", crlf(fastaTwoRecords), {fa("r1", "desc here", "ACGTGG"), fa("r2", "", "TT")}},
        {"TAB in the name joins", ">r1\tx y\n", {fa("r1x", "y", "")}},
        {"TAB and CR vanish from the comment", ">r1 a\tb\rc\n", {fa("r1", "abc", "")}},
        {"runs of TAB and CR vanish at both ends of name and comment", ">\t\rr\t\r1\r\t \r\tx\t\ty\r\n",
         {fa("r1", "xy", "")}},
        {"spaces after the first belong to the comment", ">a  b c \n", {fa("a", " b c ", "")}},
        {"empty header", ">\nAC\n", {fa("", "", "AC")}},
        {"text before the first marker", "junk\nmore>r1 c\nAC\n", {fa("r1", "c", "AC")}},
        {"blank lines", ">r1\n\nAC\n\n\n>r2\nGT\n\n", {fa("r1", "", "AC"), fa("r2", "", "GT")}},
        {"spaces in sequence lines", ">r1\nA C\n  \nG\n", {fa("r1", "", "A C  G")}},
        {"TABs kept except right after the header", ">r1\n\tAC\n\tGT\n", {fa("r1", "", "AC\tGT")}},
        {"CRs dropped right after the header", ">r1\n\r\r\tAC\n", {fa("r1", "", "AC")}},
        {"'>' inside a line", ">r1\nAC>GT\nTT\n", {fa("r1", "", "AC>GTTT")}},
        {"record without sequence lines", ">r1\n>r2\nAC\n", {fa("r1", "", ""), fa("r2", "", "AC")}},
        {"last line without LF", ">r1\nAC\nGT", {fa("r1", "", "ACGT")}},
        {"lone CR at the very end stays", ">r1\nAC\nGT\r", {fa("r1", "", "ACGT\r")}},
        {"lone CR inside a line stays", ">r1\nA\rC\n", {fa("r1", "", "A\rC")}},
        {"trailing marker gives no record", ">r1\nAC\n>", {fa("r1", "", "AC")}},
        {"lone marker", ">", {fa("", "", "")}},
        {"input ends inside the name", ">r1", {fa("r1", "", "")}},
        {"input ends inside the comment", ">r1 abc", {fa("r1", "abc", "")}},
        {"input ends after the header", ">r1 abc\n", {fa("r1", "abc", "")}},
        {"NUL and high bytes are stored", raw(">r\0\xff x\xfe\nA\0\x80\n"),
         {fa(std::string("r\0\xff", 3), "x\xfe", std::string("A\0\x80", 3))}},
        {"CR LF split exactly at a line's end", ">r1\nAC\r\n\r\nGT\r\n>r2\r\n\r\n", {fa("r1", "", "ACGT"), fa("r2", "", "")}},
        {"lines that begin with other markers", ">r1\n@AC\n+GT\n;x\n", {fa("r1", "", "@AC+GT;x")}},
        {"empty input", "", {}},
        {"a marker in junk still opens a record", "x>y\n", {fa("y", "", "")}},
    };
}

// The first separator is bare and the second repeats the name, so both forms are covered with
// either line end.
static const std::string fastqTwoRecords = "@r1 desc here\nACGT\n+\nIIII\n@r2\nGG\n+r2\nHH\n";

// Sequence lines run until one begins with '+', so '@' there is data. Quality has no end mark:
// lines are taken until their total reaches the sequence length. For the eight bases ACGTACGT,
// "@I", "+II" and "@@@" bring the total to 2, 5 and 8, and only then does "@r2" open a record.
std::vector<ReadCase> fastqReadCases() {
    // The length is compared between lines, so a line that overshoots is kept whole: with 7 bases,
    // "I@II" gives 4, and "+III" makes 8. Junk can swallow a real header: '@' in "he@llo" opens
    // record "llo", and "@r1" and "A" become its sequence. Unlike FASTA, a TAB in the header is
    // kept.
    return {
        {"two records", fastqTwoRecords, {fq("r1", "desc here", "ACGT", "IIII"), fq("r2", "", "GG", "HH")}},
        {"CR LF line ends", crlf(fastqTwoRecords), {fq("r1", "desc here", "ACGT", "IIII"), fq("r2", "", "GG", "HH")}},
        {"TAB in the header is kept", "@r1\tx y\nA\n+\nI\n", {fq("r1\tx", "y", "A", "I")}},
        {"CR in the header vanishes", "@r1 a\tb\rc\nA\n+\nI\n", {fq("r1", "a\tbc", "A", "I")}},
        {"runs of CR vanish at both ends of name and comment", "@\r\rr1\r\r \rx\r\r\nA\n+\nI\n",
         {fq("r1", "x", "A", "I")}},
        {"spaces after the first belong to the comment", "@a  b c \nA\n+\nI\n", {fq("a", " b c ", "A", "I")}},
        {"wrapped sequence and quality", "@r1\nAC\nGT\n+\nII\nII\n", {fq("r1", "", "ACGT", "IIII")}},
        {"separator text is ignored", "@r1\nAC\n+r1 something else\nII\n", {fq("r1", "", "AC", "II")}},
        {"empty sequence", "@r1\n+\n\n@r2\nA\n+\nI\n", {fq("r1", "", "", ""), fq("r2", "", "A", "I")}},
        // '@' is quality 31: a quality line that begins with it belongs to
        // the record while the quality is shorter than the sequence.
        {"quality beginning with '@'", "@r1\nACGT\n+\n@III\n@r2\nGG\n+\nHH\n",
         {fq("r1", "", "ACGT", "@III"), fq("r2", "", "GG", "HH")}},
        {"wrapped quality lines beginning with '@' and '+'", "@r1\nACGTAC\nGT\n+\n@I\n+II\n@@@\n@r2\nA\n+\n@\n",
         {fq("r1", "", "ACGTACGT", "@I+II@@@"), fq("r2", "", "A", "@")}},
        {"quality line '@' once the quality is complete ends the record", "@r1\nAC\n+\nII\n@II\n",
         {fq("r1", "", "AC", "II"), fq("II", "", "", "")}},
        {"'@' and '+' inside quality lines", "@r1\nACGTACG\n+\nI@II\n+III\n", {fq("r1", "", "ACGTACG", "I@II+III")}},
        {"'@' at the start of a sequence line", "@r1\nACGT\n@x\n+\nIIIIII\n", {fq("r1", "", "ACGT@x", "IIIIII")}},
        {"quality longer than the sequence", "@r1\nAC\n+\nIIIIII\n", {fq("r1", "", "AC", "IIIIII")}},
        {"text before the first marker", "junk\n\n@r1\nA\n+\nI\n", {fq("r1", "", "A", "I")}},
        {"a marker inside that text opens a record", "he@llo\n@r1\nA\n+\nI\n", {fq("llo", "", "@r1A", "I")}},
        {"blank lines", "@r1\n\nAC\n\nGT\n+\n\nII\n\nII\n\n\n", {fq("r1", "", "ACGT", "IIII")}},
        {"spaces and lone CRs stay", "@r1\nA C\nA\rC\n+\nI I\nI\rI\n", {fq("r1", "", "A CA\rC", "I II\rI")}},
        {"CRs after the header and separator dropped", "@r1\n\r\rAC\n+\n\r\rII\n", {fq("r1", "", "AC", "II")}},
        {"truncated in the name", "@r1", {fq("r1", "", "", "")}},
        {"truncated in the comment", "@r1 some comment", {fq("r1", "some comment", "", "")}},
        {"truncated in the sequence", "@r1\nACGT", {fq("r1", "", "ACGT", "")}},
        {"truncated after the sequence", "@r1\nACGT\n", {fq("r1", "", "ACGT", "")}},
        {"truncated at the separator", "@r1\nACGT\n+", {fq("r1", "", "ACGT", "")}},
        {"truncated in the quality", "@r1\nACGT\n+\nII", {fq("r1", "", "ACGT", "II")}},
        {"last line ending in a lone CR", "@r1\nACGT\n+\nII\r", {fq("r1", "", "ACGT", "II\r")}},
        {"trailing marker after a record", "@r1\nA\n+\nI\n@", {fq("r1", "", "A", "I")}},
        {"lone marker", "@", {fq("", "", "", "")}},
        {"NUL and high bytes are stored", raw("@r\0\xff\nA\0\x80\n+\n\xfe\0\x01\n"),
         {fq(std::string("r\0\xff", 3), "", std::string("A\0\x80", 3), std::string("\xfe\0\x01", 3))}},
        {"CR LF split exactly at a line's end", "@r1\r\nAC\r\n\r\nGT\r\n+\r\nII\r\nII\r\n",
         {fq("r1", "", "ACGT", "IIII")}},
    };
}

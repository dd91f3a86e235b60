// The "--if" condition language and the "--in" range in-process, on a
// hand-built data set: the rows they keep (missing values in three-valued
// logic, precedence, strings on text and labelled columns) and the one-line
// message of each refusal.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli.h"
#include "subset.h"
#include "support.h"

namespace {

using namespace kcli;

const double NA = std::numeric_limits<double>::quiet_NaN();

void addColumn(Dataset &data, const std::string &name, const std::vector<double> &values)
{
    data.names.push_back(name);
    data.columns.push_back(values);
    data.levels.emplace_back();
    data.labels.emplace_back();
    data.textAt.emplace_back();
    data.rows = values.size();
}

/* Six people; race is text, sex is numeric with value labels, two values
 * of which share the label "male" (no row is 9, "unknown").
 *
 *   row   1      2      3      4      5      6
 *   age   23     .      41     35     0      58
 *   inc   1.5    2      .      -0.5   3.25   1000
 *   race  white  black  .      other  white  black
 *   sex   1      2      1      .      2      3
 *   in.k  .0015  .002   .      -.0005 .00325 1       (inc / 1000, R's name) */
Dataset people()
{
    Dataset data;
    addColumn(data, "age", {23, NA, 41, 35, 0, 58});
    addColumn(data, "inc", {1.5, 2.0, NA, -0.5, 3.25, 1000});
    addColumn(data, "race", {0, 1, NA, 2, 0, 1});
    data.levels.back() = {"white", "black", "other"};
    data.textAt.back() = "line 2, column 3: \"white\"";
    addColumn(data, "sex", {1, 2, 1, NA, 2, 3});
    data.labels.back() = {{1, "male"}, {2, "female"}, {3, "male"}, {9, "unknown"}};
    addColumn(data, "in.k", {0.0015, 0.002, NA, -0.0005, 0.00325, 1});
    return data;
}

/* keep as "0" and "1" characters, one per row. */
std::string kept(const std::vector<char> &keep)
{
    std::string rows;
    for (char k : keep) rows += k ? '1' : '0';
    return rows;
}

struct Case {
    const char *condition;
    const char *range;
    const char *rows; /* kept rows, as from kept() */
};

TEST(Subset, KeepsTheRowsWhoseConditionIsTrue)
{
    const std::vector<Case> cases = {
        {"age > 30", "", "001101"},
        {"age>=35&inc>0", "", "000001"}, /* row 3: true & unknown */
        /* unknown: row 2's false & unknown is false, row 3's true & unknown stays unknown */
        {"!(age > 30 & inc > 100)", "", "110110"},
        {"age > 50 | inc > 1.8", "", "010011"}, /* row 2: unknown | true; row 3: false | unknown */
        {"!(age > 30)", "", "100010"},
        /* & binds tighter than |, ! tighter than & */
        {"age < 30 | age > 50 & inc > 500", "", "100011"},
        {"(age < 30 | age > 50) & inc > 500", "", "000001"},
        {"!missing(age) & !missing(race)", "", "100111"},
        {"missing(age) | missing(race)", "", "011000"},
        {"missing(race) | race == \"other\"", "", "001100"},
        /* a number or variable alone: != 0, unknown where missing */
        {"age", "", "101101"},
        {"!age", "", "000010"},
        {"age & inc", "", "100101"},
        {"1", "", "111111"},
        {"0", "", "000000"},
        /* strings: a text column's text, a labelled column's labels */
        {"race == \"white\"", "", "100010"},
        {"race != 'white'", "", "010101"},
        {"'white' == race", "", "100010"},
        {"race == 'black' | sex == \"female\"", "", "010011"},
        {"sex == \"male\"", "", "101001"},
        {"sex == 1", "", "101000"},
        {"sex != \"male\"", "", "010010"},
        /* two variables; number forms */
        {"inc < age", "", "100100"},
        {"age != 23", "", "001111"},
        {"inc >= 1e3", "", "000001"},
        {"inc > -.5", "", "110011"},
        {"inc <= 2.0E0", "", "110100"},
        {"inc == 3.25", "", "000010"},
        {" \t", "", "111111"},
        /* a name with points, as R writes them */
        {"in.k > .0018", "", "010011"},
        {"missing(in.k) | in.k<0", "", "001100"},
        /* ranges */
        {"", "", "111111"},
        {"", "2/4", "011100"},
        {"", "5/L", "000011"},
        {"", " 3 ", "001000"},
        {"", "l", "000001"},
        {"", "1/l", "111111"},
        {"age > 30", "1/4", "001100"},
    };
    Dataset data = people();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.condition) + " in " + c.range);
        EXPECT_EQ(kept(subsetRows(data, c.condition, c.range)), c.rows);
    }
}

struct Refusal {
    const char *condition;
    const char *range;
    const char *message;
};

TEST(Subset, RefusesWithOneLineNamingTheProblem)
{
    const std::vector<Refusal> refusals = {
        {"(age > 1", "", "--if: unbalanced parentheses in \"(age > 1\""},
        {"age > 1)", "", "--if: unbalanced parentheses in \"age > 1)\""},
        {"missing(age", "", "--if: unbalanced parentheses in \"missing(age\""},
        {"agee > 1", "", "--if: no variable \"agee\" in the data"},
        {"race == 1", "", "--if: \"race\" holds text; compare it with a quoted string"},
        {"race", "", "--if: \"race\" holds text; compare it with a quoted string"},
        {"age > 1 & & inc", "", "--if: unexpected \"&\" at position 11 of \"age > 1 & & inc\""},
        {"age > 1 inc", "", "--if: unexpected \"inc\" at position 9 of \"age > 1 inc\""},
        {"\xc3\xa2ge > 1 & > 2", "", /* positions count characters */
         "--if: unexpected \">\" at position 11 of \"\xc3\xa2ge > 1 & > 2\""},
        {"age # 1", "", "--if: unexpected \"#\" at position 5 of \"age # 1\""},
        {"age >", "", "--if: \"age >\" ends where a variable, number or string is expected"},
        {"age >\n1 &", "", "--if: \"age >\\n1 &\" ends where a variable, number or string is expected"},
        {"age = 1", "", "--if: \"=\" at position 5 of \"age = 1\" is no comparison; write \"==\" to test equality"},
        {"age > 1 && inc > 0", "", "--if: \"&&\" at position 9 of \"age > 1 && inc > 0\" is no operator; write \"&\""},
        {"age < inc < 3", "",
         "--if: comparisons do not chain: \"<\" at position 11 of \"age < inc < 3\"; join two comparisons with \"&\""},
        {"!age > 30", "",
         "--if: \">\" at position 6 of \"!age > 30\" compares a condition; compare variables, numbers and "
         "strings, and negate a comparison as !(x > 1)"},
        {"race < \"white\"", "",
         "--if: \"<\" at position 6 of \"race < \"white\"\" cannot order strings; compare them with \"==\" or "
         "\"!=\""},
        {"sex == \"mal\"", "", "--if: \"sex\" has no value label \"mal\""},
        {"race == \"whit\"", "", "--if: \"race\" never holds \"whit\""},
        {"age == \"old\"", "", "--if: \"age\" is numeric and has no value labels; compare it with a number"},
        {"\"a\" == \"a\"", "",
         "--if: the string \"a\" at position 1 of \"\"a\" == \"a\"\" must be compared with a text or labelled "
         "variable"},
        {"age > 1 | 'white'", "",
         "--if: the string \"white\" at position 11 of \"age > 1 | 'white'\" must be compared with a text or "
         "labelled variable"},
        {"missing(age > 1)", "",
         "--if: missing() takes one variable name, as in missing(age), at position 1 of \"missing(age > 1)\""},
        {"race == \"white", "", "--if: unterminated string at position 9 of \"race == \"white\""},
        {"age > 1.2.3", "", "--if: malformed number \"1.2.3\" at position 7 of \"age > 1.2.3\""},
        {"age < .", "",
         "--if: \".\" at position 7 of \"age < .\" is no number; test for a missing value with missing(NAME)"},
        {"1e999 > age", "", "--if: the number \"1e999\" at position 1 of \"1e999 > age\" is out of range"},
        {"", "a/5", "--in: \"a/5\" is not a range of rows; write FIRST/LAST, as in 1/100 or 5/L"},
        {"", "1/", "--in: \"1/\" is not a range of rows; write FIRST/LAST, as in 1/100 or 5/L"},
        {"", "-1/L", "--in: \"-1/L\" is not a range of rows; write FIRST/LAST, as in 1/100 or 5/L"},
        {"", "2/3/4", "--in: \"2/3/4\" is not a range of rows; write FIRST/LAST, as in 1/100 or 5/L"},
        {"", "0/3", "--in: \"0/3\": rows are numbered from 1"},
        {"", "4/2", "--in: \"4/2\": the first row comes after the last"},
        {"", "5/7", "--in: \"5/7\": the data have 6 rows"},
        {"", "99999999999999999999999", "--in: \"99999999999999999999999\": the data have 6 rows"},
    };
    Dataset data = people();
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(std::string(r.condition) + " in " + r.range);
        try {
            subsetRows(data, r.condition, r.range);
            ADD_FAILURE() << "accepted";
        } catch (const InputError &error) {
            EXPECT_EQ(std::string(error.what()), r.message);
        }
    }
    EXPECT_THROW(subsetRows(Dataset(), "", "1/L"), InputError);
    std::string deep = std::string(200, '(') + "age" + std::string(200, ')');
    EXPECT_THROW(subsetRows(data, deep, ""), InputError);
    EXPECT_THROW(subsetRows(data, std::string(200, '!') + "age", ""), InputError);
}

TEST(Subset, NamesTheVariablesInFirstUseOrderWithoutData)
{
    EXPECT_EQ(subsetNames("age > 1 & missing(race) | inc < age & !missing"),
              (std::vector<std::string>{"age", "race", "inc", "missing"}));
    EXPECT_EQ(subsetNames("agee == 1"), (std::vector<std::string>{"agee"}));
    EXPECT_EQ(subsetNames("Solar.R > .5 & !missing(a.b.)"), (std::vector<std::string>{"Solar.R", "a.b."}));
    EXPECT_TRUE(subsetNames("").empty());
    EXPECT_TRUE(subsetNames("1 | 0").empty());
    EXPECT_THROW(subsetNames("(age"), InputError);
    EXPECT_THROW(subsetNames("age = 1"), InputError);
}

/* Rows are evaluated in blocks: a range that starts inside one and a
 * missing value at a block's edge must come out as row by row. */
TEST(Subset, ManyRowsAcrossBlocks)
{
    const size_t rows = 3077;
    std::vector<double> x(rows);
    for (size_t i = 0; i < rows; ++i) x[i] = static_cast<double>(i);
    x[1024] = NA;
    Dataset data;
    addColumn(data, "x", x);
    std::vector<char> expected(rows, 0);
    for (size_t i = 999; i < 3070; ++i) expected[i] = i >= 1020 && i < 2050 && i != 1024;
    EXPECT_EQ(subsetRows(data, "!(x < 1020 | x >= 2050)", "1000/3070"), expected);
}

/* The command on a nested condition over numbers, texts and missing
 * values: the rows it keeps, and a clean end.  Under the sanitize preset
 * the run ends in LeakSanitizer's scan, which used to crash on the
 * plug-in's dynamic TLS block (see the TaskMark of src/thread.cpp). */
TEST(Subset, TheCommandKeepsTheRowsOfANestedCondition)
{
    TempDir dir;
    const std::string data = dir.write("nested.csv",
    "y,a,b,s\n"
    "-1.224,0.5,0.76,v\n"
    "0.478,0,,u\n"
    "1.098,-2,-1.75,v\n"
    "0.667,-1,,\n"
    "0.013,0.5,0.49,\n"
    "0.086,,,x y\n"
    "0.83,-1,-0.58,u\n"
    "0.662,-1,1.13,u\n"
    "-0.812,-2,2.0,\n"
    "-0.124,1,-0.13,u\n"
    "0.162,,2.23,v\n"
    "0.077,0,0.26,x y\n"
    "-1.035,0,,w\n"
    "0.199,,-0.01,u\n"
    "0.543,-2,0.29,w\n"
    "-0.297,0,,x y\n"
    "0.258,,0.53,v\n"
    "-0.469,0,0.0,v\n"
    "0.649,3,-1.67,\n"
    "-0.634,,0.23,x y\n"
    "1.557,0,1.03,u\n"
    "-0.074,0,1.87,u\n"
    "0.433,,-0.96,x y\n"
    "-0.233,0,2.01,w\n"
    "-0.524,-2,0.67,v\n"
    "0.169,-1,-0.41,v\n"
    "0.223,2,-1.7,x y\n"
    "-1.974,-2,-2.51,u\n"
    "-0.619,-1,,\n"
    "-0.047,0.5,2.07,u\n"
    "-1.194,-1,-0.28,u\n"
    "-1.381,1,0.05,v\n"
    "-0.294,,-1.21,x y\n"
    "-0.743,1,,v\n"
    "0.008,3,1.21,\n"
    "-0.328,-2,1.53,\n"
    "-0.249,1,0.96,w\n"
    "-0.858,0.5,0.77,w\n"
    "-0.711,1,-2.63,v\n"
    "-0.561,,0.09,\n");
    const std::string condition =
        "(s != \"w\") & ((b | !(a == .5 | (b) | (a > 1 | b < b | b == a)) | missing(s)) & "
        "(((2 > .5 & s == \"w\" & missing(s)) & a) | (!(a & b) & ((2 | b < 3 | a != a | a >= a) | "
        "(b >= a) | b <= 3)) | missing(y)))";
    Outcome run = kestra({"glm", data, "y", "--json", "--if", condition});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json result = run.json();
    EXPECT_EQ(result["n"], 3);
    EXPECT_EQ(result["excluded"], 37);
    EXPECT_EQ(result["dropped"], 0);
}

} // namespace

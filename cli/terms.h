/* terms.h -- the model language of the covariate lists: factor variables,
 * interactions and continuous terms, turned into the columns of a design.
 *
 * An entry of a covariate or instrument list is one of
 *
 *   x              a plain variable: continuous (a text column is refused)
 *   c.x            x continuous
 *   i.x            x a factor: one indicator per level but the base, the
 *                  lowest level; ibN.x takes level N as the base (for a text
 *                  factor the Nth level in sorted order), ib(first).x and
 *                  ib(last).x the first or the last
 *   a#b#...        the product of its parts alone; a part without a prefix
 *                  is a factor (as i.), so c.x#c.x is the square of x
 *   a##b##...      the full factorial: every product of its parts, those of
 *                  one part first, then of two, ... (a##b: a, b, a#b)
 *
 * Columns.  The terms give their columns in the order they are listed.  A
 * factor's levels come from the estimation sample and are ascending: numbers
 * by value, texts as R's factor() sorts them in a UTF-8 locale (ICU's root
 * collation: punctuation before digits before letters, letters compared
 * without case and then lower case first).  A product with several factors
 * runs through their level combinations with the first factor's level
 * outermost.  A factor in a term is coded without its base level (by
 * contrasts) when the term with the factor taken out is part of an earlier
 * term (the empty term is part of every model), and otherwise with every
 * level, as R's model.matrix codes it (Chambers and Hastie, Statistical
 * Models in S, 1992, p. 38); without a constant the first factor of the
 * first term that has one takes every level.  So with a constant i.a has
 * one column per level but the base, and a##b has a, b and the products of
 * the levels of a and b that are not bases; i.a#c.x alone has a slope for
 * every level of a.
 *
 * Names.  A column is named by its parts joined with "#": a factor part as
 * "LEVEL.VAR", LEVEL the value ("2.race") or the text ("black.race"); a
 * continuous part as "c.VAR" ("2.race#c.age", "c.x#c.x"); a continuous term
 * of one part by its variable alone ("age").  A level's base row has the
 * name its column would have.
 */
#ifndef KESTRA_CLI_TERMS_H
#define KESTRA_CLI_TERMS_H

#include <string>
#include <vector>

#include "data.h"

namespace kcli {

typedef std::vector<double> Column;

/* How a factor's base level is chosen. */
enum BaseRule {
    BASE_FIRST, /* the lowest level: i. and ib(first). */
    BASE_LAST,  /* the highest level: ib(last). */
    BASE_LEVEL  /* ibN.: the level of value N (a text factor: the Nth level) */
};

/* One variable of a term, continuous or a factor. */
struct TermPart {
    std::string variable;
    bool factor = false;
    BaseRule base = BASE_FIRST;
    double baseLevel = 0.0; /* BASE_LEVEL: N */
    bool prefixed = false;  /* written with i., c. or ib...; a factor of a
                               product may have none */
    std::string written;    /* the part as written: "c.x", "ib2.g", "x" */
};

/* One term: the product of its parts (one part for a main effect).  plain:
 * written as a bare variable name, a main effect that is continuous for a
 * numeric column and refused for a text one.  entry: the list entry it came
 * from, for messages. */
struct Term {
    std::vector<TermPart> parts;
    bool plain = false;
    std::string entry;
};

/* Where a row of the coefficient table comes from. */
enum EntryKind {
    ENTRY_COLUMN,  /* a column of the design, with a coefficient */
    ENTRY_BASE,    /* a factor's base level: no column */
    ENTRY_OMITTED  /* a column dropped for collinearity: no coefficient */
};

/* One row of the table for a column of a term.  group: the term's heading
 * for a term with a factor ("race", "race#c.age", "a#b"), shown above its
 * rows; "" for a term of continuous parts.  label: the row's text under a
 * heading, the levels of its factors (value labels or texts where there
 * are) joined by blanks ("black", "1 2"); the name without one. */
struct TableEntry {
    std::string name, label, group;
    EntryKind kind = ENTRY_COLUMN;
};

/* The levels of one factor variable in the rows of a sample, ascending as
 * its columns take them: names as in the coefficients' names ("2",
 * "black"), shown as in the table (value labels where there are).  text:
 * the column holds text. */
struct FactorLevels {
    std::string variable;
    bool text = false;
    std::vector<std::string> names, shown;
};

/* The columns of a list of terms over the rows of a sample: entries in
 * table order, columns[k] the values of the k-th ENTRY_COLUMN entry at
 * each row, and the levels of each factor variable, in order of first
 * use. */
struct Expansion {
    std::vector<TableEntry> entries;
    std::vector<Column> columns;
    std::vector<FactorLevels> factors;
};

/* Parses the entries of a list ("age", "i.race", "ib(last).race",
 * "i.race#c.age", "a##b") into its terms.  role names the list in messages
 * ("covariate", "--inst").  Throws InputError `role "ENTRY": ...` for an
 * entry that does not parse, a factor twice in one product, a variable
 * that is both a factor and continuous in one product, and a term given
 * twice (a#b and b#a are one term; the base of a factor does not count). */
std::vector<Term> termsParse(const std::vector<std::string> &entries, const std::string &role);

/* The variables the terms use, each once, in order of first use. */
std::vector<std::string> termsVariables(const std::vector<Term> &terms);

/* The prefixed parts as written ("c.x", "i.g"), each once: the names of
 * columns that would make those parts ambiguous (see termsCheck). */
std::vector<std::string> termsWritten(const std::vector<Term> &terms);

/* True when the term uses variable. */
bool termsUses(const Term &term, const std::string &variable);

/* True when the term is a single continuous part (x or c.x). */
bool termsContinuousMainEffect(const Term &term);

/* Checks the terms' variables against data: each is there; a text column
 * is used as a factor only.  A plain labelled numeric column stays
 * continuous; *notes gets a remark saying so.  A prefixed part is
 * ambiguous when the data have a column of its whole name as well as the
 * variable its prefix reads ("c.x" beside "x"): it is refused, with how
 * to write each (the column c.x as c.c.x or i.c.x, a prefix before its
 * whole name; x as x or ib(first).x where that reads the same, else by
 * renaming the column).  Throws InputError ("covariate: variable \"race\"
 * holds text (...); write i.race to use it as a factor"). */
void termsCheck(const std::vector<Term> &terms, const Dataset &data, const std::string &role,
                std::vector<std::string> *notes);

/* The table entries and columns of the terms over rows (data rows, none
 * missing in any variable of the terms).  constant: the design has an
 * intercept.  Throws InputError for a numeric factor whose values are not
 * whole numbers, for an ibN. base that is no level of the sample, and,
 * before any column is built, for a design whose columns x rows need more
 * memory than the process may use (memoryCheckDesign). */
Expansion termsExpand(const std::vector<Term> &terms, const Dataset &data, const std::vector<size_t> &rows,
                      bool constant, const std::string &role);

/* True when text a sorts before text b as R's factor() sorts them in a
 * UTF-8 locale (see above; characters outside ASCII come after the letters,
 * by their bytes). */
bool termsTextBefore(const std::string &a, const std::string &b);

} // namespace kcli

#endif

/* terms.cpp -- the model language of the covariate lists: entries parsed
 * into terms once, and terms expanded into named columns over a sample.
 */
#include "terms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "cli.h"
#include "echo.h"
#include "memory.h"

namespace kcli {

namespace {

const char FACTOR_PREFIX[] = "i";
const char CONTINUOUS_PREFIX[] = "c";
const char BASE_PREFIX[] = "ib";
const char BASE_FIRST_TEXT[] = "(first)";
const char BASE_LAST_TEXT[] = "(last)";
const char PRODUCT_MARK = '#';

/* A full factorial of k parts has 2^k - 1 terms; more parts than this are
 * refused rather than expanded. */
const size_t MAX_FACTORIAL_PARTS = 8;

/* Levels a message lists; the others are counted. */
const size_t LEVELS_SHOWN = 10;

/* The largest magnitude below which every whole double is exact. */
const double EXACT_WHOLE_LIMIT = 9007199254740992.0; /* 2^53 */

/* ASCII punctuation and symbols in the order of ICU's root collation, all
 * of them before the digits, which come before the letters. */
const char COLLATED_PUNCTUATION[] = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

[[noreturn]] void refuse(const std::string &role, const std::string &entry, const std::string &problem)
{
    throw InputError(role + " " + echoQuoted(entry) + ": " + problem);
}

bool isWholeText(const std::string &text)
{
    size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start >= text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

/* One part of a product as written: "x", "c.x", "i.x", "ib2.x",
 * "ib(first).x", "ib(last).x".
 * part.prefixed tells whether it had a prefix.  A text before the first
 * dot that is no prefix belongs to the name ("x.1" is a variable), except
 * a base "ib(...)" that is neither first nor last. */
TermPart parsePart(const std::string &text, bool inProduct, const std::string &role, const std::string &entry)
{
    if (text.empty()) refuse(role, entry, "a # needs a variable on each side");
    TermPart part;
    part.written = text;
    const size_t dot = text.find('.');
    std::string name = text;
    if (dot != std::string::npos) {
        const std::string prefix = text.substr(0, dot);
        const std::string rest = prefix.size() > 2 ? prefix.substr(2) : "";
        part.prefixed = true;
        if (prefix == FACTOR_PREFIX) {
            part.factor = true;
        } else if (prefix == CONTINUOUS_PREFIX) {
            part.factor = false;
        } else if (prefix.compare(0, 2, BASE_PREFIX) == 0 && rest == BASE_FIRST_TEXT) {
            part.factor = true;
        } else if (prefix.compare(0, 2, BASE_PREFIX) == 0 && rest == BASE_LAST_TEXT) {
            part.factor = true;
            part.base = BASE_LAST;
        } else if (prefix.compare(0, 2, BASE_PREFIX) == 0 && isWholeText(rest)) {
            part.factor = true;
            part.base = BASE_LEVEL;
            part.baseLevel = std::strtod(rest.c_str(), nullptr);
        } else if (prefix.compare(0, 3, "ib(") == 0) {
            refuse(role, entry, echoQuoted(prefix + ".") + " is no base: write ib(first)., ib(last). or ibN. (N a level)");
        } else {
            part.prefixed = false;
        }
        if (part.prefixed) name = text.substr(dot + 1);
    }
    if (name.empty()) refuse(role, entry, echoQuoted(text) + " names no variable after its prefix");
    if (name.find_first_of("()") != std::string::npos)
        refuse(role, entry, echoQuoted(name) + " is no variable name (unbalanced parentheses?)");
    part.variable = name;
    if (!part.prefixed && inProduct) part.factor = true;
    return part;
}

/* The pieces of an entry between its # marks; *factorial is true for ##.
 * One entry is one product (#) or one full factorial (##), not both. */
std::vector<std::string> splitProduct(const std::string &entry, bool *factorial, const std::string &role)
{
    std::vector<std::string> pieces(1);
    bool single = false, twice = false;
    for (size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] != PRODUCT_MARK) {
            pieces.back() += entry[i];
            continue;
        }
        size_t marks = 1;
        while (i + marks < entry.size() && entry[i + marks] == PRODUCT_MARK) ++marks;
        if (marks > 2) refuse(role, entry, "write # for a product or ## for a full factorial");
        (marks == 2 ? twice : single) = true;
        i += marks - 1;
        pieces.emplace_back();
    }
    if (single && twice)
        refuse(role, entry, "write one product with # or one full factorial with ##, not both in one entry");
    *factorial = twice;
    return pieces;
}

/* The key under which two terms are the same: their variables with their
 * kinds, in sorted order. */
std::string termKey(const Term &term)
{
    std::vector<std::string> keys;
    for (const TermPart &part : term.parts) keys.push_back((part.factor ? "i." : "c.") + part.variable);
    std::sort(keys.begin(), keys.end());
    std::string key;
    for (const std::string &piece : keys) key += piece + "#";
    return key;
}

/* The term's heading: "race", "race#c.age", "a#b", "age", "c.x#c.x". */
std::string heading(const Term &term)
{
    if (term.parts.size() == 1) return term.parts[0].variable;
    std::string text;
    for (const TermPart &part : term.parts)
        text += (text.empty() ? "" : "#") + std::string(part.factor ? "" : "c.") + part.variable;
    return text;
}

/* Refuses a factor twice in one product, and a variable that is a factor
 * and continuous in one product; a continuous variable may repeat
 * (c.x#c.x). */
void checkProduct(const Term &term, const std::string &role)
{
    std::map<std::string, bool> kinds;
    for (const TermPart &part : term.parts) {
        auto found = kinds.find(part.variable);
        if (found == kinds.end()) {
            kinds[part.variable] = part.factor;
            continue;
        }
        if (found->second != part.factor)
            refuse(role, term.entry, echoName(part.variable) + " is both a factor and continuous in one product");
        if (part.factor)
            refuse(role, term.entry, "the factor " + echoName(part.variable) + " appears twice in one product");
    }
}

/* Every product of the parts, those of one part first, then of two, ...,
 * each in the order the parts are written. */
void addFactorial(const std::vector<TermPart> &parts, const std::string &entry, std::vector<Term> &terms)
{
    const size_t k = parts.size();
    for (size_t size = 1; size <= k; ++size) {
        std::vector<size_t> chosen(size);
        for (size_t i = 0; i < size; ++i) chosen[i] = i;
        for (;;) {
            Term term;
            term.entry = entry;
            for (size_t i : chosen) term.parts.push_back(parts[i]);
            terms.push_back(term);
            /* the next combination in lexicographic order */
            size_t at = size;
            while (at > 0 && chosen[at - 1] == k - size + at - 1) --at;
            if (at == 0) break;
            ++chosen[at - 1];
            for (size_t i = at; i < size; ++i) chosen[i] = chosen[i - 1] + 1;
        }
    }
}

std::vector<Term> parseEntry(const std::string &entry, const std::string &role)
{
    bool factorial = false;
    const std::vector<std::string> pieces = splitProduct(entry, &factorial, role);
    const bool product = pieces.size() > 1;
    std::vector<TermPart> parts;
    for (const std::string &piece : pieces) parts.push_back(parsePart(piece, product, role, entry));
    std::vector<Term> terms;
    if (!product) {
        Term term;
        term.parts = parts;
        term.plain = !parts[0].prefixed;
        term.entry = entry;
        terms.push_back(term);
    } else if (!factorial) {
        Term term;
        term.parts = parts;
        term.entry = entry;
        terms.push_back(term);
    } else {
        if (parts.size() > MAX_FACTORIAL_PARTS)
            refuse(role, entry, "a full factorial of more than " + std::to_string(MAX_FACTORIAL_PARTS) + " parts");
        addFactorial(parts, entry, terms);
    }
    for (const Term &term : terms) checkProduct(term, role);
    return terms;
}

/* The variables of a term as a sorted multiset. */
std::vector<std::string> variableBag(const Term &term, size_t without)
{
    std::vector<std::string> bag;
    for (size_t k = 0; k < term.parts.size(); ++k)
        if (k != without) bag.push_back(term.parts[k].variable);
    std::sort(bag.begin(), bag.end());
    return bag;
}

/* True when factor part k of term t is coded by contrasts (without its
 * base): the term without it is empty or part of an earlier term.
 * fullFirst: no constant, and (t, k) is the first factor of the first
 * term with one, which takes every level. */
bool byContrasts(const std::vector<Term> &terms, size_t t, size_t k, bool fullFirst)
{
    if (fullFirst) return false;
    const std::vector<std::string> rest = variableBag(terms[t], k);
    if (rest.empty()) return true;
    for (size_t s = 0; s < t; ++s) {
        const std::vector<std::string> earlier = variableBag(terms[s], terms[s].parts.size());
        if (std::includes(earlier.begin(), earlier.end(), rest.begin(), rest.end())) return true;
    }
    return false;
}

/* The levels of one factor in the sample, ascending. */
struct Levels {
    std::vector<double> codes;      /* the column's values: numbers, or text indices */
    std::vector<std::string> names; /* in coefficient names: the value or the text */
    std::vector<std::string> shown; /* in the table: the value label or the text, else the value */
};

std::string wholeText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.0f", value == 0.0 ? 0.0 : value);
    return text;
}

std::string shortNumber(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

Levels factorLevels(const Dataset &data, size_t v, const std::vector<size_t> &rows, const TermPart &part,
                    const std::string &role, const std::string &entry)
{
    const Column &column = data.columns[v];
    std::set<double> present;
    for (size_t row : rows) {
        const double value = column[row];
        if (!data.isText(v) && !(std::floor(value) == value && std::fabs(value) < EXACT_WHOLE_LIMIT))
            refuse(role, entry,
                   echoName(part.variable) + " is " + shortNumber(value) + " at row " + std::to_string(row + 1) +
                       ", and a factor's levels must be whole numbers" +
                       (part.prefixed ? "" : "; in a product a variable without c. is a factor, so write " +
                                            echoName("c." + part.variable) + " for a continuous one"));
        present.insert(value);
    }
    Levels levels;
    levels.codes.assign(present.begin(), present.end());
    if (data.isText(v)) {
        const std::vector<std::string> &texts = data.levels[v];
        auto textOf = [&](double code) {
            const size_t at = static_cast<size_t>(code);
            return at < texts.size() ? texts[at] : wholeText(code);
        };
        std::sort(levels.codes.begin(), levels.codes.end(),
                  [&](double a, double b) { return termsTextBefore(textOf(a), textOf(b)); });
        for (double code : levels.codes) {
            levels.names.push_back(textOf(code));
            levels.shown.push_back(textOf(code));
        }
        return levels;
    }
    const std::map<double, std::string> &labels = data.labels[v];
    for (double value : levels.codes) {
        levels.names.push_back(wholeText(value));
        auto label = labels.find(value);
        levels.shown.push_back(label != labels.end() ? label->second : wholeText(value));
    }
    return levels;
}

/* The position of the part's base among the levels. */
size_t baseIndex(const TermPart &part, const Levels &levels, bool text, const std::string &role,
                 const std::string &entry)
{
    const size_t count = levels.codes.size();
    switch (part.base) {
    case BASE_LAST:
        return count - 1;
    case BASE_LEVEL:
        if (text) {
            if (part.baseLevel >= 1.0 && part.baseLevel <= static_cast<double>(count))
                return static_cast<size_t>(part.baseLevel) - 1;
            refuse(role, entry,
                   echoName(part.variable) + " has " + echoCount(count, "level", "levels") +
                       " in the estimation sample, so " + echoName("ib" + wholeText(part.baseLevel) + ".") +
                       " names none of them");
        }
        for (size_t l = 0; l < count; ++l)
            if (levels.codes[l] == part.baseLevel) return l;
        {
            std::string list;
            for (size_t l = 0; l < count && l < LEVELS_SHOWN; ++l) list += (l == 0 ? "" : " ") + levels.names[l];
            if (count > LEVELS_SHOWN) list += " ... (" + echoCount(count, "level", "levels") + ")";
            refuse(role, entry,
                   echoName(part.variable) + " takes no value " + echoName(wholeText(part.baseLevel)) +
                       " in the estimation sample (its levels: " + list + ")");
        }
    default:
        return 0;
    }
}

/* One factor part of a term as the expansion runs through it. */
struct FactorSlot {
    size_t part = 0;
    const Levels *levels = nullptr;
    size_t base = 0;
    bool contrasts = true;
    const Column *column = nullptr;
};

/* A term ready to expand: its factor parts and continuous columns.  empty:
 * a factor has no level in the sample, and the term no column. */
struct TermSlots {
    std::vector<FactorSlot> slots;
    std::vector<const Column *> continuous;
    bool empty = false;
};

TermSlots termSlots(const std::vector<Term> &terms, size_t t, const Dataset &data,
                    const std::map<std::string, Levels> &levels, bool fullFirst, const std::string &role)
{
    const Term &term = terms[t];
    TermSlots out;
    bool firstFactor = fullFirst;
    for (size_t k = 0; k < term.parts.size(); ++k) {
        const TermPart &part = term.parts[k];
        const size_t v = static_cast<size_t>(dataFind(data, part.variable));
        if (!part.factor) {
            out.continuous.push_back(&data.columns[v]);
            continue;
        }
        FactorSlot slot;
        slot.part = k;
        slot.levels = &levels.at(part.variable);
        slot.column = &data.columns[v];
        slot.contrasts = byContrasts(terms, t, k, firstFactor);
        firstFactor = false;
        if (slot.levels->codes.empty()) {
            out.empty = true; /* no rows: no columns */
            return out;
        }
        slot.base = baseIndex(part, *slot.levels, data.isText(v), role, term.entry);
        out.slots.push_back(slot);
    }
    return out;
}

/* The columns the term gives: the product over its factors of their
 * levels, less the base of each coded by contrasts. */
double columnCount(const TermSlots &term)
{
    if (term.empty) return 0.0;
    double count = 1.0;
    for (const FactorSlot &slot : term.slots)
        count *= static_cast<double>(slot.levels->codes.size() - (slot.contrasts ? 1 : 0));
    return count;
}

void expandTerm(const Term &term, const TermSlots &planned, const std::vector<size_t> &rows, Expansion &out)
{
    if (planned.empty) return;
    const std::vector<FactorSlot> &slots = planned.slots;
    const std::string group = slots.empty() ? "" : heading(term);
    std::vector<size_t> at(slots.size(), 0); /* the level of each factor slot */
    for (;;) {
        TableEntry entry;
        entry.group = group;
        bool base = false;
        size_t s = 0;
        for (size_t k = 0; k < term.parts.size(); ++k) {
            const TermPart &part = term.parts[k];
            if (!entry.name.empty()) entry.name += "#";
            if (s < slots.size() && slots[s].part == k) {
                const FactorSlot &slot = slots[s];
                entry.name += slot.levels->names[at[s]] + "." + part.variable;
                entry.label += (entry.label.empty() ? "" : " ") + slot.levels->shown[at[s]];
                base = base || (slot.contrasts && at[s] == slot.base);
                ++s;
            } else {
                entry.name += (term.parts.size() == 1 ? "" : "c.") + part.variable;
            }
        }
        if (slots.empty()) entry.label = entry.name;
        entry.kind = base ? ENTRY_BASE : ENTRY_COLUMN;
        out.entries.push_back(entry);
        if (!base) {
            Column values(rows.size(), 1.0);
            for (size_t i = 0; i < rows.size(); ++i) {
                double value = 1.0;
                for (size_t f = 0; f < slots.size(); ++f)
                    if ((*slots[f].column)[rows[i]] != slots[f].levels->codes[at[f]]) value = 0.0;
                for (const Column *column : planned.continuous) value *= (*column)[rows[i]];
                values[i] = value;
            }
            out.columns.push_back(std::move(values));
        }
        /* the next level combination, the last factor fastest */
        size_t f = slots.size();
        while (f > 0 && at[f - 1] + 1 == slots[f - 1].levels->codes.size()) at[--f] = 0;
        if (f == 0) break;
        ++at[f - 1];
    }
}

/* The columns of the data that part may mean: written, a column whose
 * whole name is the part as written ("c.x"), and the variable its prefix
 * reads ("x").  Refuses the part when both are columns, and points a
 * missing variable to the column so written. */
void checkShadowed(const Term &term, const TermPart &part, const Dataset &data, const std::string &role)
{
    if (!part.prefixed || dataFind(data, part.written) < 0) return;
    const std::string column = echoName(part.written);
    const std::string reading = echoName(part.variable) + (part.factor ? " as a factor" : " continuous");
    const std::string asColumn = "write " + echoName("c." + part.written) + " for the column " + column + " (" +
                                 echoName("i." + part.written) + " as a factor)";
    if (dataFind(data, part.variable) < 0)
        throw InputError(role + ": no variable " + echoQuoted(part.variable) + " in the data (" +
                         echoName(part.written) + " reads as " + reading + "); " + asColumn);
    /* a spelling of the reading that no column's name can take */
    std::string other;
    if (!part.factor && term.parts.size() == 1)
        other = part.variable;
    else if (part.factor && part.base == BASE_FIRST)
        other = (part.written.compare(0, 2, "i.") == 0 ? "ib(first)." : "i.") + part.variable;
    refuse(role, term.entry,
           echoName(part.written) + " is ambiguous: the data have a column " + echoQuoted(part.written) +
               " and a column " + echoQuoted(part.variable) + "; " + asColumn + ", and " +
               (other.empty() ? "rename the column " + column + " to use " + reading + " here"
                              : echoName(other) + " for " + reading));
}

/* The weight of a character in the first comparison of the collation. */
int primaryWeight(unsigned char c)
{
    static const std::vector<int> weights = [] {
        const int ascii = 128, afterLetters = 1000;
        std::vector<int> table(256);
        int next = ascii; /* control characters keep their codes, before all else */
        for (int code = 0; code < 256; ++code) table[static_cast<size_t>(code)] = code < 32 || code == 127 ? code : afterLetters + code;
        for (const char *p = COLLATED_PUNCTUATION; *p != '\0'; ++p) table[static_cast<unsigned char>(*p)] = next++;
        for (char d = '0'; d <= '9'; ++d) table[static_cast<unsigned char>(d)] = next++;
        for (char l = 'a'; l <= 'z'; ++l) {
            table[static_cast<unsigned char>(l)] = next;
            table[static_cast<unsigned char>(l - 'a' + 'A')] = next++;
        }
        return table;
    }();
    return weights[c];
}

} // namespace

std::vector<Term> termsParse(const std::vector<std::string> &entries, const std::string &role)
{
    std::vector<Term> terms;
    std::map<std::string, std::string> seen; /* term key: the entry it came from */
    for (const std::string &entry : entries) {
        for (Term &term : parseEntry(entry, role)) {
            const std::string key = termKey(term);
            auto found = seen.find(key);
            if (found != seen.end())
                refuse(role, entry,
                       "the term " + echoName(heading(term)) + " is given twice" +
                           (found->second == entry ? "" : " (also by " + echoQuoted(found->second) + ")"));
            seen[key] = entry;
            terms.push_back(std::move(term));
        }
    }
    return terms;
}

std::vector<std::string> termsWritten(const std::vector<Term> &terms)
{
    std::vector<std::string> names;
    for (const Term &term : terms)
        for (const TermPart &part : term.parts)
            if (part.prefixed && std::find(names.begin(), names.end(), part.written) == names.end())
                names.push_back(part.written);
    return names;
}

std::vector<std::string> termsVariables(const std::vector<Term> &terms)
{
    std::vector<std::string> names;
    for (const Term &term : terms)
        for (const TermPart &part : term.parts)
            if (std::find(names.begin(), names.end(), part.variable) == names.end()) names.push_back(part.variable);
    return names;
}

bool termsUses(const Term &term, const std::string &variable)
{
    for (const TermPart &part : term.parts)
        if (part.variable == variable) return true;
    return false;
}

bool termsContinuousMainEffect(const Term &term)
{
    return term.parts.size() == 1 && !term.parts[0].factor;
}

void termsCheck(const std::vector<Term> &terms, const Dataset &data, const std::string &role,
                std::vector<std::string> *notes)
{
    for (const Term &term : terms)
        for (const TermPart &part : term.parts) {
            checkShadowed(term, part, data, role);
            const int found = dataFind(data, part.variable);
            if (found < 0) throw InputError(role + ": no variable " + echoQuoted(part.variable) + " in the data");
            const size_t v = static_cast<size_t>(found);
            const std::string factor = echoName("i." + part.variable);
            if (data.isText(v) && !part.factor) {
                const std::string where = role + (term.plain ? "" : " " + echoQuoted(term.entry));
                throw InputError(where + ": variable " + echoQuoted(part.variable) + " holds text (" +
                                 data.textAt[v] + "); write " + factor + " to use it as a factor");
            }
            if (term.plain && !data.labels[v].empty())
                notes->push_back(echoName(part.variable) + " has value labels but enters as a continuous " + role +
                                 "; write " + factor + " to use it as a factor");
        }
}

Expansion termsExpand(const std::vector<Term> &terms, const Dataset &data, const std::vector<size_t> &rows,
                      bool constant, const std::string &role)
{
    std::map<std::string, Levels> levels;
    Expansion out;
    for (const Term &term : terms)
        for (const TermPart &part : term.parts) {
            if (!part.factor || levels.count(part.variable) > 0) continue;
            const size_t v = static_cast<size_t>(dataFind(data, part.variable));
            const Levels &found = levels[part.variable] = factorLevels(data, v, rows, part, role, term.entry);
            out.factors.push_back({part.variable, data.isText(v), found.names, found.shown});
        }
    /* every term's columns are counted before any is built, so that a
     * design too large for memory is refused rather than begun */
    std::vector<TermSlots> planned;
    bool fullFirst = !constant;
    double columns = 0.0, largest = 0.0;
    size_t largestTerm = 0;
    for (size_t t = 0; t < terms.size(); ++t) {
        bool hasFactor = false;
        for (const TermPart &part : terms[t].parts) hasFactor = hasFactor || part.factor;
        planned.push_back(termSlots(terms, t, data, levels, fullFirst && hasFactor, role));
        if (hasFactor) fullFirst = false;
        const double count = columnCount(planned.back());
        columns += count;
        if (count > largest) {
            largest = count;
            largestTerm = t;
        }
    }
    if (!terms.empty()) memoryCheckDesign(columns, rows.size(), role, heading(terms[largestTerm]), largest);
    for (size_t t = 0; t < terms.size(); ++t) expandTerm(terms[t], planned[t], rows, out);
    return out;
}

bool termsTextBefore(const std::string &a, const std::string &b)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const int wa = primaryWeight(static_cast<unsigned char>(a[i]));
        const int wb = primaryWeight(static_cast<unsigned char>(b[i]));
        if (wa != wb) return wa < wb;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    /* the same letters: the first that differs in case decides, lower first */
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] >= 'a' && a[i] <= 'z';
    return false;
}

} // namespace kcli

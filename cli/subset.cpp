/* subset.cpp -- the "--if" condition language and the "--in" range.  A
 * condition is split into tokens, parsed once into a small tree, checked
 * against the data's columns, and evaluated a block of rows at a time in
 * three-valued logic.
 */
#include "subset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "cli.h"
#include "echo.h"

namespace kcli {

namespace {

/* A row's truth, ordered so that & is the minimum, | the maximum and ! the
 * reflection: false & unknown is false, true | unknown is true, !unknown
 * is unknown (Kleene's logic, which R's NA follows). */
const unsigned char T_FALSE = 0;
const unsigned char T_NA = 1;
const unsigned char T_TRUE = 2;

/* Rows evaluated at a time: each node's working buffer stays small and in
 * cache however many rows the data have. */
const size_t BLOCK_ROWS = 1024;

/* Deepest nesting of parentheses and "!"; it bounds the recursion of the
 * parser and of the evaluation (a block buffer per level of & and |). */
const int MAX_NESTING = 100;

enum CompareOp { CMP_EQ, CMP_NE, CMP_LT, CMP_LE, CMP_GT, CMP_GE };

enum TokenKind {
    TOK_NUMBER,
    TOK_NAME,
    TOK_STRING,
    TOK_COMPARE,
    TOK_AND,
    TOK_OR,
    TOK_NOT,
    TOK_OPEN,
    TOK_CLOSE,
    TOK_END
};

struct Token {
    TokenKind kind;
    size_t at;        /* byte offset in the condition */
    size_t size;      /* bytes of the condition it covers */
    CompareOp op;     /* TOK_COMPARE */
    double number;    /* TOK_NUMBER */
    std::string text; /* TOK_NAME: the name; TOK_STRING: the text inside the quotes */
};

/* The parser makes every kind but NONZERO and MATCH; checking against the
 * data turns a NAME standing as a condition into NONZERO (x != 0) and a
 * COMPARE of a variable with a string into MATCH. */
enum NodeKind {
    NODE_NUMBER,
    NODE_NAME,
    NODE_STRING,
    NODE_MISSING,
    NODE_NOT,
    NODE_AND,
    NODE_OR,
    NODE_COMPARE,
    NODE_NONZERO,
    NODE_MATCH
};

struct Node {
    NodeKind kind;
    size_t at;                 /* byte offset of its token, for messages */
    double number = 0.0;       /* NUMBER */
    std::string text;          /* NAME, MISSING: the variable; STRING: the string */
    CompareOp op = CMP_EQ;     /* COMPARE, MATCH (== or !=) */
    std::vector<size_t> kids;  /* NOT: 1; COMPARE: 2; AND, OR: 2 or more, in order */
    size_t column = 0;         /* NAME, MISSING, NONZERO, MATCH, once checked */
    std::vector<double> codes; /* MATCH: the column's values that stand for the string */
};

/* A parsed condition.  Nodes are stored as they are made, so the leaves
 * come in the order of the text and each node follows its kids. */
struct Condition {
    std::string source;
    std::vector<Node> nodes;
    size_t root = 0;
};

[[noreturn]] void refuse(const std::string &what)
{
    throw InputError("--if: " + what);
}

/* text in double quotes for a message, on one line and cut when long. */
std::string quoted(const std::string &text)
{
    return echoQuoted(text);
}

/* "at position P of "CONDITION"", P counting characters from 1; a long
 * condition is shown around P. */
std::string where(const std::string &source, size_t at)
{
    return "at position " + std::to_string(echoPosition(source, at)) + " of " + echoAround(source, at);
}

const char *opText(CompareOp op)
{
    switch (op) {
    case CMP_EQ: return "==";
    case CMP_NE: return "!=";
    case CMP_LT: return "<";
    case CMP_LE: return "<=";
    case CMP_GT: return ">";
    case CMP_GE: return ">=";
    }
    return "?";
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isBlankText(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), isBlank);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c)
{
    return isNameStart(c) || isDigit(c);
}

char charAt(const std::string &text, size_t i)
{
    return i < text.size() ? text[i] : '\0';
}

/* True when a number starts at i: a digit, or "." then a digit, after an
 * optional sign. */
bool numberStarts(const std::string &source, size_t i)
{
    if (charAt(source, i) == '-' || charAt(source, i) == '+') ++i;
    return isDigit(charAt(source, i)) || (charAt(source, i) == '.' && isDigit(charAt(source, i + 1)));
}

size_t skipDigits(const std::string &source, size_t i)
{
    while (isDigit(charAt(source, i))) ++i;
    return i;
}

/* A number: [sign] digits [. digits] [e [sign] digits], not followed by a
 * name character or a point. */
Token lexNumber(const std::string &source, size_t start)
{
    size_t i = start;
    bool negative = source[i] == '-';
    if (source[i] == '-' || source[i] == '+') ++i;
    size_t mantissa = i;
    i = skipDigits(source, i);
    if (charAt(source, i) == '.') i = skipDigits(source, i + 1);
    if (charAt(source, i) == 'e' || charAt(source, i) == 'E') {
        size_t exponent = i + 1;
        if (charAt(source, exponent) == '-' || charAt(source, exponent) == '+') ++exponent;
        if (isDigit(charAt(source, exponent))) i = skipDigits(source, exponent);
    }
    if (isNameChar(charAt(source, i)) || charAt(source, i) == '.') {
        size_t end = i;
        while (isNameChar(charAt(source, end)) || charAt(source, end) == '.') ++end;
        refuse("malformed number " + quoted(source.substr(start, end - start)) + " " + where(source, start));
    }
    double value = 0.0;
    std::from_chars_result got = std::from_chars(source.data() + mantissa, source.data() + i, value);
    if (got.ec != std::errc())
        refuse("the number " + quoted(source.substr(start, i - start)) + " " + where(source, start) +
               " is out of range");
    Token token{TOK_NUMBER, start, i - start, CMP_EQ, negative ? -value : value, ""};
    return token;
}

Token lexString(const std::string &source, size_t start)
{
    size_t end = source.find(source[start], start + 1);
    if (end == std::string::npos) refuse("unterminated string " + where(source, start));
    return Token{TOK_STRING, start, end + 1 - start, CMP_EQ, 0.0, source.substr(start + 1, end - start - 1)};
}

/* An operator or parenthesis of one or two characters. */
Token lexOperator(const std::string &source, size_t at)
{
    char c = source[at];
    bool withEquals = charAt(source, at + 1) == '=';
    size_t size = withEquals ? 2 : 1;
    switch (c) {
    case '=':
        if (!withEquals)
            refuse("\"=\" " + where(source, at) + " is no comparison; write \"==\" to test equality");
        return Token{TOK_COMPARE, at, 2, CMP_EQ, 0.0, ""};
    case '!':
        if (withEquals) return Token{TOK_COMPARE, at, 2, CMP_NE, 0.0, ""};
        return Token{TOK_NOT, at, 1, CMP_EQ, 0.0, ""};
    case '<': return Token{TOK_COMPARE, at, size, withEquals ? CMP_LE : CMP_LT, 0.0, ""};
    case '>': return Token{TOK_COMPARE, at, size, withEquals ? CMP_GE : CMP_GT, 0.0, ""};
    case '&':
    case '|':
        if (charAt(source, at + 1) == c)
            refuse(quoted(std::string(2, c)) + " " + where(source, at) + " is no operator; write " +
                   quoted(std::string(1, c)));
        return Token{c == '&' ? TOK_AND : TOK_OR, at, 1, CMP_EQ, 0.0, ""};
    case '(': return Token{TOK_OPEN, at, 1, CMP_EQ, 0.0, ""};
    case ')': return Token{TOK_CLOSE, at, 1, CMP_EQ, 0.0, ""};
    default: break;
    }
    if (c == '.')
        refuse("\".\" " + where(source, at) + " is no number; test for a missing value with missing(NAME)");
    refuse("unexpected " + quoted(std::string(1, c)) + " " + where(source, at));
}

/* The tokens of source, ending with TOK_END. */
std::vector<Token> tokenize(const std::string &source)
{
    std::vector<Token> tokens;
    size_t i = 0;
    for (;;) {
        while (i < source.size() && isBlank(source[i])) ++i;
        if (i == source.size()) break;
        char c = source[i];
        if (numberStarts(source, i)) {
            tokens.push_back(lexNumber(source, i));
        } else if (isNameStart(c)) {
            /* after its first character a name may hold points, as R's
             * names do ("Solar.R"; write.csv keeps them) */
            size_t end = i;
            while (isNameChar(charAt(source, end)) || charAt(source, end) == '.') ++end;
            tokens.push_back(Token{TOK_NAME, i, end - i, CMP_EQ, 0.0, source.substr(i, end - i)});
        } else if (c == '"' || c == '\'') {
            tokens.push_back(lexString(source, i));
        } else {
            tokens.push_back(lexOperator(source, i));
        }
        i = tokens.back().at + tokens.back().size;
    }
    tokens.push_back(Token{TOK_END, source.size(), 0, CMP_EQ, 0.0, ""});
    return tokens;
}

/* Recursive descent over the tokens:
 *   or         := and { "|" and }
 *   and        := comparison { "&" comparison }
 *   comparison := unary [ OP unary ]
 *   unary      := "!" unary | operand
 *   operand    := NUMBER | STRING | NAME | missing "(" NAME ")" | "(" or ")"  */
struct Parser {
    const std::vector<Token> &tokens;
    Condition &condition;
    size_t next = 0;
    int nesting = 0; /* "(" and "!" now open */
    int open = 0;    /* "(" now open */
};

const Token &peek(const Parser &p, size_t ahead = 0)
{
    return p.tokens[std::min(p.next + ahead, p.tokens.size() - 1)];
}

size_t addNode(Parser &p, NodeKind kind, size_t at)
{
    Node node;
    node.kind = kind;
    node.at = at;
    p.condition.nodes.push_back(node);
    return p.condition.nodes.size() - 1;
}

[[noreturn]] void unexpected(const Parser &p, const Token &token)
{
    const std::string &source = p.condition.source;
    if ((token.kind == TOK_END && p.open > 0) || (token.kind == TOK_CLOSE && p.open == 0))
        refuse("unbalanced parentheses in " + quoted(source));
    if (token.kind == TOK_END)
        refuse(quoted(source) + " ends where a variable, number or string is expected");
    refuse("unexpected " + quoted(source.substr(token.at, token.size)) + " " + where(source, token.at));
}

void enterNesting(Parser &p)
{
    if (++p.nesting > MAX_NESTING)
        refuse(quoted(p.condition.source) + " nests parentheses and \"!\" more than " +
               std::to_string(MAX_NESTING) + " deep");
}

size_t parseOr(Parser &p);

/* missing(NAME), with p at the name "missing". */
size_t parseMissing(Parser &p)
{
    const Token &function = peek(p);
    p.next += 2;
    ++p.open;
    const Token &name = peek(p);
    if (name.kind == TOK_END) unexpected(p, name);
    if (name.kind != TOK_NAME || peek(p, 1).kind != TOK_CLOSE) {
        if (name.kind == TOK_NAME && peek(p, 1).kind == TOK_END) unexpected(p, peek(p, 1));
        refuse("missing() takes one variable name, as in missing(age), " +
               where(p.condition.source, function.at));
    }
    p.next += 2;
    --p.open;
    size_t node = addNode(p, NODE_MISSING, function.at);
    p.condition.nodes[node].text = name.text;
    return node;
}

size_t parseOperand(Parser &p)
{
    const Token &token = peek(p);
    size_t node = 0;
    switch (token.kind) {
    case TOK_NUMBER:
        node = addNode(p, NODE_NUMBER, token.at);
        p.condition.nodes[node].number = token.number;
        ++p.next;
        return node;
    case TOK_STRING:
    case TOK_NAME:
        if (token.kind == TOK_NAME && token.text == "missing" && peek(p, 1).kind == TOK_OPEN)
            return parseMissing(p);
        node = addNode(p, token.kind == TOK_NAME ? NODE_NAME : NODE_STRING, token.at);
        p.condition.nodes[node].text = token.text;
        ++p.next;
        return node;
    case TOK_OPEN:
        ++p.next;
        ++p.open;
        enterNesting(p);
        node = parseOr(p);
        if (peek(p).kind != TOK_CLOSE) unexpected(p, peek(p));
        ++p.next;
        --p.open;
        --p.nesting;
        return node;
    default: unexpected(p, token);
    }
}

size_t parseUnary(Parser &p)
{
    if (peek(p).kind != TOK_NOT) return parseOperand(p);
    size_t at = peek(p).at;
    ++p.next;
    enterNesting(p);
    size_t kid = parseUnary(p);
    --p.nesting;
    size_t node = addNode(p, NODE_NOT, at);
    p.condition.nodes[node].kids.push_back(kid);
    return node;
}

size_t parseComparison(Parser &p)
{
    size_t left = parseUnary(p);
    if (peek(p).kind != TOK_COMPARE) return left;
    const Token &op = peek(p);
    ++p.next;
    size_t right = parseUnary(p);
    if (peek(p).kind == TOK_COMPARE)
        refuse("comparisons do not chain: " + quoted(opText(peek(p).op)) + " " +
               where(p.condition.source, peek(p).at) + "; join two comparisons with \"&\"");
    size_t node = addNode(p, NODE_COMPARE, op.at);
    p.condition.nodes[node].op = op.op;
    p.condition.nodes[node].kids = {left, right};
    return node;
}

/* One level of "&" (kind NODE_AND, made of comparisons) or "|" (NODE_OR,
 * made of "&" levels); a single part stands for itself. */
size_t parseChain(Parser &p, TokenKind joiner, NodeKind kind, size_t (*part)(Parser &))
{
    size_t first = part(p);
    if (peek(p).kind != joiner) return first;
    std::vector<size_t> kids = {first};
    size_t at = peek(p).at;
    while (peek(p).kind == joiner) {
        ++p.next;
        kids.push_back(part(p));
    }
    size_t node = addNode(p, kind, at);
    p.condition.nodes[node].kids = kids;
    return node;
}

size_t parseAnd(Parser &p)
{
    return parseChain(p, TOK_AND, NODE_AND, parseComparison);
}

size_t parseOr(Parser &p)
{
    return parseChain(p, TOK_OR, NODE_OR, parseAnd);
}

Condition parseCondition(const std::string &source)
{
    Condition condition;
    condition.source = source;
    std::vector<Token> tokens = tokenize(source);
    Parser p{tokens, condition};
    condition.root = parseOr(p);
    if (peek(p).kind != TOK_END) unexpected(p, peek(p));
    return condition;
}

/* ---- checking against the data ---- */

size_t findColumn(const Dataset &data, const std::string &name)
{
    int v = dataFind(data, name);
    if (v < 0) refuse("no variable " + quoted(name) + " in the data");
    return static_cast<size_t>(v);
}

[[noreturn]] void refuseText(const std::string &name)
{
    refuse(quoted(name) + " holds text; compare it with a quoted string");
}

[[noreturn]] void refuseString(const Condition &c, const Node &string)
{
    refuse("the string " + quoted(string.text) + " " + where(c.source, string.at) +
           " must be compared with a text or labelled variable");
}

bool isTruthNode(NodeKind kind)
{
    return kind == NODE_MISSING || kind == NODE_NOT || kind == NODE_AND || kind == NODE_OR ||
           kind == NODE_COMPARE;
}

/* The values of column v that stand for text: its level (a text column) or
 * every value labelled so. */
std::vector<double> stringCodes(const Dataset &data, size_t v, const std::string &text)
{
    std::vector<double> codes;
    if (data.isText(v)) {
        const std::vector<std::string> &levels = data.levels[v];
        std::vector<std::string>::const_iterator level = std::find(levels.begin(), levels.end(), text);
        if (level == levels.end()) refuse(quoted(data.names[v]) + " never holds " + quoted(text));
        codes.push_back(static_cast<double>(level - levels.begin()));
        return codes;
    }
    if (data.labels[v].empty())
        refuse(quoted(data.names[v]) + " is numeric and has no value labels; compare it with a number");
    for (const std::pair<const double, std::string> &label : data.labels[v])
        if (label.second == text) codes.push_back(label.first);
    if (codes.empty()) refuse(quoted(data.names[v]) + " has no value label " + quoted(text));
    return codes;
}

void checkComparison(Condition &c, const Dataset &data, Node &node)
{
    Node &left = c.nodes[node.kids[0]];
    Node &right = c.nodes[node.kids[1]];
    for (Node *side : {&left, &right})
        if (isTruthNode(side->kind))
            refuse(quoted(opText(node.op)) + " " + where(c.source, node.at) +
                   " compares a condition; compare variables, numbers and strings, and negate a "
                   "comparison as !(x > 1)");
    for (Node *side : {&left, &right})
        if (side->kind == NODE_NAME) side->column = findColumn(data, side->text);
    if (left.kind == NODE_STRING || right.kind == NODE_STRING) {
        Node &string = left.kind == NODE_STRING ? left : right;
        Node &other = left.kind == NODE_STRING ? right : left;
        if (other.kind != NODE_NAME) refuseString(c, string);
        if (node.op != CMP_EQ && node.op != CMP_NE)
            refuse(quoted(opText(node.op)) + " " + where(c.source, node.at) +
                   " cannot order strings; compare them with \"==\" or \"!=\"");
        node.codes = stringCodes(data, other.column, string.text);
        node.column = other.column;
        node.kind = NODE_MATCH;
        return;
    }
    for (Node *side : {&left, &right})
        if (side->kind == NODE_NAME && data.isText(side->column)) refuseText(side->text);
}

/* Checks node n, which stands as a condition, against the data and binds
 * its variables to columns. */
void checkCondition(Condition &c, const Dataset &data, size_t n)
{
    Node &node = c.nodes[n];
    switch (node.kind) {
    case NODE_NAME:
        node.column = findColumn(data, node.text);
        if (data.isText(node.column)) refuseText(node.text);
        node.kind = NODE_NONZERO;
        return;
    case NODE_STRING: refuseString(c, node);
    case NODE_MISSING: node.column = findColumn(data, node.text); return;
    case NODE_NOT:
    case NODE_AND:
    case NODE_OR:
        for (size_t kid : node.kids) checkCondition(c, data, kid);
        return;
    case NODE_COMPARE: checkComparison(c, data, node); return;
    case NODE_NUMBER:
    case NODE_NONZERO:
    case NODE_MATCH: return;
    }
}

/* ---- evaluation ---- */

/* One side of a numeric comparison: a column's values from the block's
 * first row, or a constant. */
struct Operand {
    const double *values; /* nullptr for a constant */
    double constant;
};

Operand operandOf(const Node &node, const Dataset &data, size_t first)
{
    if (node.kind == NODE_NAME) return Operand{data.columns[node.column].data() + first, 0.0};
    return Operand{nullptr, node.number};
}

bool holds(CompareOp op, double x, double y)
{
    switch (op) {
    case CMP_EQ: return x == y;
    case CMP_NE: return x != y;
    case CMP_LT: return x < y;
    case CMP_LE: return x <= y;
    case CMP_GT: return x > y;
    case CMP_GE: return x >= y;
    }
    return false;
}

unsigned char truthOf(bool value)
{
    return value ? T_TRUE : T_FALSE;
}

void compareBlock(const Node &node, const Operand &a, const Operand &b, size_t count, unsigned char *out)
{
    for (size_t i = 0; i < count; ++i) {
        double x = a.values ? a.values[i] : a.constant;
        double y = b.values ? b.values[i] : b.constant;
        out[i] = std::isnan(x) || std::isnan(y) ? T_NA : truthOf(holds(node.op, x, y));
    }
}

void matchBlock(const Node &node, const double *values, size_t count, unsigned char *out)
{
    bool negate = node.op == CMP_NE;
    for (size_t i = 0; i < count; ++i) {
        double x = values[i];
        bool found = std::find(node.codes.begin(), node.codes.end(), x) != node.codes.end();
        out[i] = std::isnan(x) ? T_NA : truthOf(found != negate);
    }
}

/* The truth of checked node n for the count rows from first into out. */
void evaluate(const Condition &c, const Dataset &data, size_t n, size_t first, size_t count, unsigned char *out)
{
    const Node &node = c.nodes[n];
    const double *values = nullptr;
    if (node.kind == NODE_NONZERO || node.kind == NODE_MISSING || node.kind == NODE_MATCH)
        values = data.columns[node.column].data() + first;
    switch (node.kind) {
    case NODE_NUMBER: std::fill(out, out + count, truthOf(node.number != 0.0)); return;
    case NODE_NONZERO:
        for (size_t i = 0; i < count; ++i) out[i] = std::isnan(values[i]) ? T_NA : truthOf(values[i] != 0.0);
        return;
    case NODE_MISSING:
        for (size_t i = 0; i < count; ++i) out[i] = truthOf(std::isnan(values[i]));
        return;
    case NODE_MATCH: matchBlock(node, values, count, out); return;
    case NODE_COMPARE:
        compareBlock(node, operandOf(c.nodes[node.kids[0]], data, first),
                     operandOf(c.nodes[node.kids[1]], data, first), count, out);
        return;
    case NODE_NOT:
        evaluate(c, data, node.kids[0], first, count, out);
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(T_TRUE - out[i]);
        return;
    case NODE_AND:
    case NODE_OR: {
        evaluate(c, data, node.kids[0], first, count, out);
        unsigned char part[BLOCK_ROWS];
        for (size_t k = 1; k < node.kids.size(); ++k) {
            evaluate(c, data, node.kids[k], first, count, part);
            if (node.kind == NODE_AND)
                for (size_t i = 0; i < count; ++i) out[i] = std::min(out[i], part[i]);
            else
                for (size_t i = 0; i < count; ++i) out[i] = std::max(out[i], part[i]);
        }
        return;
    }
    case NODE_NAME:
    case NODE_STRING: /* checking has replaced or refused these */
        std::fill(out, out + count, T_NA);
        return;
    }
}

/* ---- the range ---- */

/* Rows [first, last), 0-based. */
struct RowRange {
    size_t first;
    size_t last;
};

std::string trimmed(const std::string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

/* A 1-based row number, "L" or "l" for the last (rows); a number too large
 * for size_t saturates, to be refused as beyond the data. */
bool parseRow(const std::string &text, size_t rows, size_t *row)
{
    if (text == "L" || text == "l") {
        *row = rows;
        return true;
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return false;
    size_t value = 0;
    for (char c : text) {
        size_t digit = static_cast<size_t>(c - '0');
        value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
    }
    *row = value;
    return true;
}

RowRange parseRange(const std::string &range, size_t rows)
{
    std::string given = trimmed(range);
    if (given.empty()) return RowRange{0, rows};
    std::string prefix = "--in: " + quoted(given);
    size_t slash = given.find('/');
    std::string firstText = trimmed(given.substr(0, slash));
    std::string lastText = slash == std::string::npos ? firstText : trimmed(given.substr(slash + 1));
    size_t first = 0, last = 0;
    if (!parseRow(firstText, rows, &first) || !parseRow(lastText, rows, &last))
        throw InputError(prefix + " is not a range of rows; write FIRST/LAST, as in 1/100 or 5/L");
    if (firstText.find_first_not_of('0') == std::string::npos ||
        lastText.find_first_not_of('0') == std::string::npos)
        throw InputError(prefix + ": rows are numbered from 1");
    if (rows == 0) throw InputError(prefix + ": the data have no rows");
    if (first > last) throw InputError(prefix + ": the first row comes after the last");
    if (last > rows)
        throw InputError(prefix + ": the data have " + std::to_string(rows) + (rows == 1 ? " row" : " rows"));
    return RowRange{first - 1, last};
}

} // namespace

std::vector<std::string> subsetNames(const std::string &condition)
{
    std::vector<std::string> names;
    if (isBlankText(condition)) return names;
    Condition parsed = parseCondition(condition);
    for (const Node &node : parsed.nodes)
        if ((node.kind == NODE_NAME || node.kind == NODE_MISSING) &&
            std::find(names.begin(), names.end(), node.text) == names.end())
            names.push_back(node.text);
    return names;
}

std::vector<char> subsetRows(const Dataset &data, const std::string &condition, const std::string &range)
{
    bool everyRow = isBlankText(condition);
    Condition parsed;
    if (!everyRow) {
        parsed = parseCondition(condition);
        checkCondition(parsed, data, parsed.root);
    }
    RowRange rows = parseRange(range, data.rows);
    std::vector<char> keep(data.rows, 0);
    unsigned char truth[BLOCK_ROWS];
    for (size_t first = rows.first; first < rows.last; first += BLOCK_ROWS) {
        size_t count = std::min(BLOCK_ROWS, rows.last - first);
        if (everyRow)
            std::fill(truth, truth + count, T_TRUE);
        else
            evaluate(parsed, data, parsed.root, first, count, truth);
        for (size_t i = 0; i < count; ++i) keep[first + i] = truth[i] == T_TRUE;
    }
    return keep;
}

} // namespace kcli

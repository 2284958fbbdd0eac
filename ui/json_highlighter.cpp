/*
 * Colours JSON text one line (block) at a time. highlightBlock scans each line left to right and
 * applies the formats built in the constructor to strings, member names, numbers, the literals
 * true, false and null, and punctuation. The only state carried from one line to the next is the
 * block state: kInString when a line ends inside an open string, so the next line starts by
 * finishing that string.
 */
#include "ui/json_highlighter.h"

namespace morvane {
namespace {

// Block state for a line that ended inside a string; 0 means it did not.
constexpr int kInString = 1;

// Characters that may continue a number once one has started; their order is not checked, so
// "1-2e" is coloured as one number.
bool IsNumberChar(QChar c) {
    return c.isDigit() || c == QLatin1Char('-') || c == QLatin1Char('+') || c == QLatin1Char('.') ||
           c == QLatin1Char('e') || c == QLatin1Char('E');
}

}  // namespace

JsonHighlighter::JsonHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {
    m_key.setForeground(QColor(0x00, 0x4f, 0x9e));
    m_key.setFontWeight(QFont::DemiBold);
    m_string.setForeground(QColor(0x1a, 0x7f, 0x37));
    m_number.setForeground(QColor(0xb5, 0x4a, 0x00));
    m_literal.setForeground(QColor(0x8a, 0x2b, 0xb2));
    m_punctuation.setForeground(QColor(0x70, 0x70, 0x70));
}

void JsonHighlighter::highlightBlock(const QString& text) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    // Reset first so that a line which closes its string, or has none, does not pass kInString on;
    // the open-string branches set it again before returning.
    setCurrentBlockState(0);
    // The end of a string that starts at `from` (after its closing quote), or -1.
    const auto stringEnd = [&](qsizetype from) -> qsizetype {
        for (qsizetype k = from; k < n; ++k) {
            // A backslash skips the next character, so an escaped quote does not end the string; a
            // backslash at the line's end steps past n and gives -1.
            if (text[k] == QLatin1Char('\\')) {
                ++k;
            } else if (text[k] == QLatin1Char('"')) {
                return k + 1;
            }
        }
        return -1;
    };
    // This line continues a string from the line above: colour up to its closing quote, or the
    // whole line when the string is still open.
    if (previousBlockState() == kInString) {
        const qsizetype end = stringEnd(0);
        if (end < 0) {
            setFormat(0, static_cast<int>(n), m_string);
            setCurrentBlockState(kInString);
            return;
        }
        setFormat(0, static_cast<int>(end), m_string);
        i = end;
    }
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('"')) {
            const qsizetype end = stringEnd(i + 1);
            if (end < 0) {
                setFormat(static_cast<int>(i), static_cast<int>(n - i), m_string);
                setCurrentBlockState(kInString);
                return;
            }
            // A string is a member name when the next non-space character on the same line is a
            // colon, as in "id" : 1; a colon on the following line is not seen.
            qsizetype after = end;
            while (after < n && text[after].isSpace())
                ++after;
            const bool key = after < n && text[after] == QLatin1Char(':');
            setFormat(static_cast<int>(i), static_cast<int>(end - i), key ? m_key : m_string);
            i = end;
        } else if (c.isDigit() || c == QLatin1Char('-')) {
            qsizetype end = i + 1;
            while (end < n && IsNumberChar(text[end]))
                ++end;
            setFormat(static_cast<int>(i), static_cast<int>(end - i), m_number);
            i = end;
        } else if (c.isLetter()) {
            qsizetype end = i + 1;
            while (end < n && text[end].isLetter())
                ++end;
            // Other words stay uncoloured, but the whole run of letters is skipped.
            const QStringView word = QStringView(text).mid(i, end - i);
            if (word == u"true" || word == u"false" || word == u"null")
                setFormat(static_cast<int>(i), static_cast<int>(end - i), m_literal);
            i = end;
        } else {
            if (c == QLatin1Char('{') || c == QLatin1Char('}') || c == QLatin1Char('[') ||
                c == QLatin1Char(']') || c == QLatin1Char(',') || c == QLatin1Char(':')) {
                setFormat(static_cast<int>(i), 1, m_punctuation);
            }
            // Any other character, such as a space, is stepped over one at a time.
            ++i;
        }
    }
}

}  // namespace morvane

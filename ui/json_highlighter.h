// Colours for JSON text: member names, strings, numbers, literals and punctuation. Works
// line by line on any text (valid or not); a string left open at a line's end goes on in
// the next line.
#pragma once

#include <QSyntaxHighlighter>
#include <QTextCharFormat>

namespace morvane {

class JsonHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
  public:
    explicit JsonHighlighter(QTextDocument* document);

  protected:
    void highlightBlock(const QString& text) override;

  private:
    QTextCharFormat m_key;
    QTextCharFormat m_string;
    QTextCharFormat m_number;
    QTextCharFormat m_literal;
    QTextCharFormat m_punctuation;
};

}  // namespace morvane

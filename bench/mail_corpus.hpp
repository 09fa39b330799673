/*
 * Builds complete mail messages as strings, each from nothing but the corpus seed and the
 * message's index. message() creates a generator of its own, draws the size and shape, writes the
 * headers and then fills the remaining size with text. The helpers share that generator by
 * reference and advance it, so adding, removing or reordering a draw changes everything after it
 * in the message. An attachment comes on top of the drawn size.
 */
#pragma once

// Mail that looks like a real mailbox for the benchmarks: sizes around a 9 KB median (log-normal),
// half multipart/alternative (text and HTML), one in ten with a 50-200 KB attachment, and the
// header block of delivered mail. The same seed gives the same messages.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace qm::bench {

class MailCorpus {
public:
    explicit MailCorpus(unsigned seed = 42)
        : m_seed(seed)
    {
    }

    // Message i, 0-based.
    std::string message(std::size_t i) const
    {
        // Each index has its own seed, so messages can be made in any order or one at a time. Seed
        // 42 gives message 0 the value 42,000,126, and the next corpus seed starts 1,000,003
        // further on. Unsigned overflow just wraps.
        std::mt19937 random(m_seed * 1'000'003u + static_cast<unsigned>(i));
        // The median of a log-normal distribution is e to its first parameter, hence log(9000).
        // The standard leaves the algorithm open, so another standard library may give other
        // sizes.
        std::lognormal_distribution<double> size_of(std::log(9000.0), 0.6);
        const std::size_t target = static_cast<std::size_t>(std::clamp(size_of(random), 1500.0, 80'000.0));
        const bool alternative = random() % 2 == 0;
        const bool attachment = random() % 10 == 0;

        const std::string n = std::to_string(i + 1);
        std::string out;
        // Leaves room for the largest attachment, 204,800 characters plus about 5,400 bytes of
        // line breaks, so appending does not reallocate.
        out.reserve(target + 256 * 1024);
        out += "Return-Path: <sender" + n + "@lists.example.com>\r\n";
        for (int hop = 0; hop < 3; ++hop)
            out += "Received: from mx" + std::to_string(hop) + ".example.net (mx" + std::to_string(hop)
                + ".example.net [192.0.2." + std::to_string(10 + hop) + "])\r\n\tby mail.example.org with ESMTPS id "
                + token(random, 12) + "\r\n\tfor <me@example.org>; Mon, 1 Jan 2024 10:0" + std::to_string(hop) + ":00 +0000\r\n";
        out += "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel; h=from:to:subject:date;\r\n\tb=" + token(random, 160)
            + "\r\n";
        out += "From: Sender Number " + n + " <sender" + n + "@example.com>\r\n";
        out += "To: Me <me@example.org>\r\n";
        out += "Subject: " + words(random, 40) + " #" + n + "\r\n";
        out += "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n";
        out += "Message-ID: <" + token(random, 16) + "." + n + "@example.com>\r\n";
        out += "MIME-Version: 1.0\r\n";

        // The 400 bytes stand for the part headers and boundaries. The test keeps the unsigned
        // subtraction from wrapping when the headers use up the target. With 1,000 bytes of
        // headers and a 9,000 target, 7,600 are left for text.
        const std::size_t text_size = target > out.size() + 400 ? target - out.size() - 400 : 400;
        // Starts with its own Content-Type line because the header block in `out` is still open.
        // That line ends either the message's headers or those of the first multipart/mixed part.
        std::string body;
        // Text plus HTML is 2.4 times the text, hence 10 / 24: of 7,600 bytes the text gets 3,166.
        if (alternative) {
            // The HTML version is about 1.4 times the text; together they fill the target.
            const std::string text = paragraphs(random, text_size * 10 / 24);
            body = "Content-Type: multipart/alternative; boundary=\"alt-" + n + "\"\r\n\r\n--alt-" + n
                + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n--alt-" + n
                + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html_of(text) + "\r\n--alt-" + n + "--\r\n";
        } else {
            body = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + paragraphs(random, text_size);
        }
        if (attachment) {
            // The range is the encoded size, so it is scaled by 3/4 before encoding: 102,400
            // becomes 76,800 bytes, which encode to 102,400 characters again.
            std::uniform_int_distribution<std::size_t> bytes_of(50 * 1024, 200 * 1024);
            out += "Content-Type: multipart/mixed; boundary=\"mix-" + n + "\"\r\n\r\n--mix-" + n + "\r\n" + body + "\r\n--mix-" + n
                + "\r\nContent-Type: application/pdf; name=\"report-" + n + ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-"
                + n + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(random, bytes_of(random) * 3 / 4)
                + "--mix-" + n + "--\r\n";
        } else {
            out += body;
        }
        return out;
    }

private:
    static std::string token(std::mt19937& random, std::size_t length)
    {
        static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t i = 0; i < length; ++i)
            out += digits[random() % 62];
        return out;
    }
    // Stops at the first whole word that reaches `length` bytes and trims nothing, so the result
    // may be longer, and the two-byte letters in "über" and "café" are never split.
    static std::string words(std::mt19937& random, std::size_t length)
    {
        static const char* list[] = {"meeting", "the", "report", "quarterly", "of", "and", "please", "review", "attached",
            "budget", "thanks", "regards", "project", "deadline", "update", "a", "to", "in", "for", "schedule", "invoice",
            "customer", "release", "notes", "server", "build", "Friday", "Monday", "question", "answer", "über", "café"};
        std::string out;
        while (out.size() < length) {
            if (!out.empty())
                out += ' ';
            out += list[random() % std::size(list)];
        }
        return out;
    }
    // Ends every line with CRLF, and html_of() turns the occasional blank line into a paragraph
    // break.
    static std::string paragraphs(std::mt19937& random, std::size_t length)
    {
        std::string out;
        while (out.size() < length) {
            std::string line = words(random, 60 + random() % 12);
            out += line + "\r\n";
            if (random() % 6 == 0)
                out += "\r\n";
        }
        return out;
    }
    // The text goes in without escaping, which works because the word list has no markup
    // characters.
    static std::string html_of(const std::string& text)
    {
        std::string out = "<html><head><style>p { margin: 0 }</style></head><body><div class=\"msg\"><p>";
        for (std::size_t at = 0; at < text.size();) {
            // For "Hi\r\n\r\nYo\r\n" the line ends are found at 2, 4 and 8. The second equals its
            // start, so it is a blank line, and the loop stops at 10.
            auto end = text.find("\r\n", at);
            if (end == std::string::npos)
                end = text.size();
            if (end == at)
                out += "</p>\r\n<p>";
            else
                out += "<span style=\"font-family: Arial\">" + text.substr(at, end - at) + "</span><br>\r\n";
            at = end + 2;
        }
        return out + "</p></div></body></html>";
    }
    static std::string base64_lines(std::mt19937& random, std::size_t bytes)
    {
        static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        // Rounds up to whole groups of four characters, so the random digits decode without
        // padding: 10 bytes give 16 characters.
        const std::size_t chars = (bytes + 2) / 3 * 4;
        for (std::size_t i = 0; i < chars; ++i) {
            out += digits[random() % 64];
            // Breaks after every 76th character, the longest line MIME allows for base64.
            if (i % 76 == 75)
                out += "\r\n";
        }
        return out + "\r\n";
    }

    unsigned m_seed;
};

} // namespace qm::bench

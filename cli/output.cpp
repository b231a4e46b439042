/*
 * Routes output by mode: results and data are written without JSON, documents and their pieces
 * with it, so callers may call both sides unconditionally.
 */
#include "output.h"

namespace quorvane::cli {

void Output::result(std::string_view text) const {
    if (!mode_.json) plain_.out(text);
}

void Output::data(std::string_view text) const {
    if (!mode_.json) raw_.out(text);
}

void Output::document(const json::Value& doc) const {
    if (mode_.json) raw_.out(json::line(doc));
}

void Output::document_piece(std::string_view text) const {
    if (mode_.json) raw_.out(text);
}

void Output::progress(std::string_view text) const {
    if (!mode_.quiet) plain_.err(text);
}

void Output::notice(std::string_view text) const { plain_.err(text); }

// With JSON "Not sent.\n" becomes the message "Not sent."; the status comes back unchanged for
// callers to return directly.
int Output::fail(ErrorKind kind, std::string_view line, int status) const {
    if (!mode_.json) {
        plain_.err(line);
    } else {
        while (line.ends_with('\n')) line.remove_suffix(1);
        raw_.err(json::line(json::error_document(kind, line)));
    }
    return status;
}

}  // namespace quorvane::cli

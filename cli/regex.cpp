// The kestro command: regular expressions (PCRE2) for grep -r and demux -r.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "cli.h"

namespace cli {

struct Regexes::Engine {
    std::vector<pcre2_code *> codes;
    std::vector<pcre2_match_data *> matches;  // one per code, sized for its groups
    std::vector<std::string> texts;
    std::vector<size_t> groups;  // the group a search finds: 1, or 0 (the whole match) when there is none
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jitStack = nullptr;
};

Regexes::Regexes() : engine_(new Engine()) {
    engine_->context = pcre2_match_context_create(NULL);
    engine_->jitStack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, NULL);
    if (!engine_->context || !engine_->jitStack) failure("out of memory for regular expressions");
    pcre2_jit_stack_assign(engine_->context, NULL, engine_->jitStack);
}

Regexes::~Regexes() {
    for (pcre2_code *code : engine_->codes) pcre2_code_free(code);
    for (pcre2_match_data *match : engine_->matches) pcre2_match_data_free(match);
    pcre2_match_context_free(engine_->context);
    pcre2_jit_stack_free(engine_->jitStack);
}

size_t Regexes::size() const { return engine_->codes.size(); }

std::string Regexes::add(std::string_view pattern) {
    int error;
    PCRE2_SIZE offset;
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)pattern.data(), pattern.size(), 0, &error, &offset, NULL);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return "invalid regular expression '" + std::string(pattern) + "': " + (const char *)message +
               " at offset " + std::to_string(offset);
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without a JIT, matching interprets
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(code, NULL);
    if (!match) {
        pcre2_code_free(code);
        failure("out of memory for regular expressions");
    }
    engine_->codes.push_back(code);
    engine_->matches.push_back(match);
    engine_->texts.push_back(std::string(pattern));
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    engine_->groups.push_back(groups > 0 ? 1 : 0);
    return "";
}

bool Regexes::search(size_t i, const char *subject, size_t length, std::string_view *found) const {
    pcre2_code *code = engine_->codes[i];
    pcre2_match_data *match = engine_->matches[i];
    PCRE2_SPTR text = (PCRE2_SPTR)(subject ? subject : "");  // an empty subject may have no bytes
    int status = pcre2_match(code, text, length, 0, 0, match, engine_->context);
    if (status == PCRE2_ERROR_JIT_STACKLIMIT)
        status = pcre2_match(code, text, length, 0, PCRE2_NO_JIT, match, engine_->context);
    if (status == PCRE2_ERROR_NOMATCH) return false;
    if (status < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(status, message, sizeof message);
        // A subject of many thousand bytes is shown by its start.
        std::string shown = length > 100 ? std::string((const char *)text, 100) + "..."
                                         : std::string((const char *)text, length);
        failure("cannot match regular expression '" + engine_->texts[i] + "' against record '" + shown +
                "': " + (const char *)message);
    }
    if (found) {
        PCRE2_SIZE *span = pcre2_get_ovector_pointer(match);
        size_t group = engine_->groups[i];
        // A first group that took no part in the match has no text.
        if (span[2 * group] == PCRE2_UNSET) return false;
        *found = std::string_view((const char *)text + span[2 * group], span[2 * group + 1] - span[2 * group]);
    }
    return true;
}

}  // namespace cli

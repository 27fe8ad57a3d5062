/*
 * Plays a cryptex daemon on top of a FakeXpcService. message() sees each incoming XPC message and
 * looks up a scripted reply by routine name, while file_end() sees the end of each file stream. An
 * install request that announces file transfers gets no reply at first; file_end() releases it
 * once the files have arrived. The tables linking the two are guarded by mutex_. The helpers at
 * the end supply a ready identity and a scripted device.
 */
#include "ios-testbed/fake_cryptexd.h"

namespace pavoret::testbed {
using namespace ostrel;
using plist::Dictionary;
using plist::Value;

namespace {

// A value that has no XPC form yields a reply message without a body instead of failing.
FakeXpcService::Reply reply_of(const Value& value) {
    auto body = xpc_object_from_plist(value);
    return {3, xpc_message_bytes(XPCFlags::AlwaysSet | XPCFlags::DataFlag | XPCFlags::Reply,
                                 body ? std::optional<XPCObject>(std::move(*body)) : std::nullopt)};
}

}  // namespace

// Both callbacks capture this, so the object must stay at one address while service_ can still
// call them.
FakeCryptexd::FakeCryptexd(FakeXpcService::Options options) : service_(options) {
    service_.set_script([this](const XpcReceived& m) { return message(m); });
    service_.set_file_end_script([this](std::uint32_t stream, std::uint64_t bytes) { return file_end(stream, bytes); });
}

void FakeCryptexd::on(std::string routine, Routine reply) {
    std::lock_guard lock(mutex_);
    routines_[std::move(routine)] = std::move(reply);
}

void FakeCryptexd::reset_finished_files(bool on) {
    std::lock_guard lock(mutex_);
    reset_ = on;
}

std::vector<std::string> FakeCryptexd::routines() const {
    std::lock_guard lock(mutex_);
    return called_;
}

std::vector<FakeCryptexd::File> FakeCryptexd::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

// Messages on streams other than 1 and 3 only tie a stream to its message id, for file_end() to
// use later. On stream 1 just a request that wants a reply and names a routine is recorded and
// answered; the rest is dropped silently.
std::vector<FakeXpcService::Reply> FakeCryptexd::message(const XpcReceived& m) {
    std::lock_guard lock(mutex_);
    if (m.stream != 1 && m.stream != 3) {
        stream_ids_[m.stream] = m.msg_id;
        return {};
    }
    if (m.stream != 1 || !(m.flags & XPCFlags::WantingReply) || !m.body) return {};
    const auto* d = m.body->as_dictionary();
    const auto* routine = d ? d->find("routine") : nullptr;
    if (!routine || !routine->as_string()) return {};
    const auto* argv = d->find("argv");
    const Value argv_plist = argv ? xpc_object_to_plist(*argv) : Value(Dictionary());
    called_.push_back(*routine->as_string());
    auto scripted = routines_.find(*routine->as_string());
    // The scripted routine runs with mutex_ held. A routine without a script gets an empty argv
    // dictionary, which reads as success.
    const Value reply =
        scripted != routines_.end() ? scripted->second(argv_plist) : Value(Dictionary{{"argv", Dictionary{}}});
    if (*routine->as_string() != "install") return {reply_of(reply)};

    // Each install starts from empty tables. As stream_ids_ is cleared too, the messages that open
    // the file streams must come after the install request.
    pending_.clear();
    stream_ids_.clear();
    files_.clear();
    install_reply_ = reply;
    if (const auto* args = argv ? argv->as_dictionary() : nullptr)
        for (const auto& [key, value] : *args)
            if (const auto* t = value.as_file_transfer()) {
                const auto* data = t->data->as_dictionary();
                const auto* s = data ? data->find("s") : nullptr;
                // Keyed by the transfer's message id. A transfer without a size is stored with the
                // largest 64-bit number, so its byte count will not match and the install ends in
                // an error.
                pending_[t->msg_id] = {key, s && s->as_uint64() ? *s->as_uint64() : ~std::uint64_t(0)};
            }
    if (pending_.empty()) return {reply_of(reply)};
    return {};
}

// Links stream to message id to announced file; a stream with no such link gets an answer without
// replies. The reset flag is set in either case.
FakeXpcService::FileEndAnswer FakeCryptexd::file_end(std::uint32_t stream, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    FakeXpcService::FileEndAnswer answer;
    answer.reset = reset_;
    const auto id = stream_ids_.find(stream);
    const auto announced = id != stream_ids_.end() ? pending_.find(id->second) : pending_.end();
    if (announced == pending_.end()) return answer;
    files_.push_back({announced->second.first, id->second, stream, announced->second.second, bytes});
    // Waits for the last announced file. With two pending, the first end returns here and the
    // second goes on to the size check. An empty install_reply_ means the reply was already sent.
    if (files_.size() < pending_.size() || !install_reply_) return answer;
    // The first file whose count is off decides the outcome: 100 bytes announced and 60 received
    // gives one cferr reply with code 22 naming its key, in place of the scripted reply.
    for (const auto& f : files_)
        if (f.received != f.announced) {
            answer.replies.push_back(reply_of(Value(Dictionary{
                {"cferr", Dictionary{{"cferr_domain", Value("com.apple.security.cryptex")},
                                     {"cferr_code", Value(22)},
                                     {"cferr_userinfo", Dictionary{{"NSLocalizedDescription",
                                                                    Value("size mismatch for " + f.key)}}}}}})));
            install_reply_.reset();
            return answer;
        }
    answer.replies.push_back(reply_of(*install_reply_));
    install_reply_.reset();
    return answer;
}

// The chip number 0x8120 is the same one that script_ddi_cryptex_device() reports for
// read-personalization-id, so the two have to change together.
Dictionary ddi_cryptex_identity() {
    return Dictionary{{"Info", Dictionary{{"Variant", Value("iOS Developer Disk Image Cryptex")}}},
                      {"Cryptex1,ChipID", Value(0x8120)},
                      {"Cryptex1,ProductClass", Value(1)},
                      {"Cryptex1,Type", Value(1)},
                      {"Cryptex1,SubType", Value(2)},
                      {"Cryptex1,UseProductClass", Value(true)},
                      {"Cryptex1,NonceDomain", Value(16)},
                      {"Cryptex1,Version", Value("1")},
                      {"Cryptex1,PreauthorizationVersion", Value("1")},
                      {"Manifest", Dictionary{}}};
}

void script_ddi_cryptex_device(FakeCryptexd& cryptexd, std::function<bool()> installed, std::function<void()> install,
                               plist::Array others) {
    // installed() is asked on every call, so the list follows the caller's state. The entries in
    // others are copied each time and come first.
    cryptexd.on("copy-installed", [installed, others](const Value&) {
        plist::Array list = others;
        if (installed())
            list.push_back(Value(Dictionary{{"remote-cryptex-identifier", Value("com.apple.MobileAsset.DDI")},
                                            {"remote-cryptex-version", Value("27A1")}}));
        return Value(Dictionary{{"argv", Dictionary{{"remote-cryptex-array", list}}}});
    });
    cryptexd.on("read-personalization-id", [](const Value&) {
        return Value(Dictionary{{"argv", Dictionary{{"img4_chip_cpro", Value(true)},
                                                    {"img4_chip_chip", Value(0x8120)},
                                                    {"img4_chip_ecid", Value(7)}}}});
    });
    cryptexd.on("get-nonce", [](const Value&) {
        return Value(Dictionary{{"argv", Dictionary{{"nonce", Value(plist::Data{0, 0, 0xA1, 0xA2, 2, 0, 0, 0})}}}});
    });
    // install() runs when the request arrives, before file bytes are counted, so it is called even
    // if a size mismatch later turns the reply into an error.
    cryptexd.on("install", [install](const Value&) {
        install();
        return Value(Dictionary{{"argv", Dictionary{}}});
    });
}

}  // namespace pavoret::testbed

#include "routers/full_export.hpp"

#include "core/time.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "http/file_stream.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/full_export/full_export.hpp"

namespace pagelark::routers {

namespace {

// The archive's body, holding the export's slot until it has been sent.
class ExportStream final : public http::BodyStream {
public:
    ExportStream(std::shared_ptr<http::FileStream> file, KeyedSlotGate::Lease slot)
        : file_(std::move(file)), slot_(std::move(slot)) {}
    Task<std::optional<std::string>> next() override { return file_->next(); }

private:
    std::shared_ptr<http::FileStream> file_;
    KeyedSlotGate::Lease slot_;
};

}  // namespace

http::Router full_export_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/export/all", signed_in(state, [](const StatePtr& state, Request&,
                                                 const AuthUser& auth) -> Task<Response> {
        auto slot = services::full_export::take_export_slot(*state, auth.caller());
        auto archive = co_await services::full_export::export_all_user_data(process_of(*state), auth.user);
        auto stream = std::make_shared<http::FileStream>(process_of(*state).runtime,
                                                         http::FileBody{archive.path().string(), 0, 0});
        // Once open, the file's folder can go: the stream keeps reading the open file.
        const std::uint64_t size = co_await stream->open_whole();
        archive = services::backup::PackageFile();
        Response res;
        res.headers.set("content-type", "application/zip");
        res.headers.set("content-length", std::to_string(size));
        res.headers.set("content-disposition",
                        "attachment; filename=\"" +
                            services::full_export::export_file_name(auth.caller(), now_cst(process_of(*state).clock)) + "\"");
        res.body = std::shared_ptr<http::BodyStream>(std::make_shared<ExportStream>(std::move(stream), std::move(slot)));
        co_return res;
    }));
    return r;
}

}  // namespace pagelark::routers

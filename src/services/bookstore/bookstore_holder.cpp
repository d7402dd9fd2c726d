// The area's holder in AppState, made here (state_holders.hpp).
#include "services/bookstore/fetcher.hpp"

#include "state_holders.hpp"

namespace pagelark::services::bookstore {

Built<BookstoreEngine> build_bookstore_engine() { return built<BookstoreEngine>(); }

}  // namespace pagelark::services::bookstore

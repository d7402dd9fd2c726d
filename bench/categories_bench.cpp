// Category benchmark helper, driven by bench/categories.sh:
//   categories_bench setup <admin-url> <database> <secret> <schema-dir>
//       creates the database from schema/ and one user with 2,000 categories,
//       20 of them canvases of about 200 KB (half stored with sorted keys as
//       this server writes them, half in a client's order), beside another
//       user's 2,000;
//       prints USER_ID and TOKEN.
//   categories_bench bare <database-url> <user-id> <connections> <seconds>
//       runs the SELECT of GET /api/categories in a loop over the pool with
//       that many concurrent callers, decoding every row into its record;
//       prints "rate p50_ms p99_ms".
//   categories_bench schema
//       validate_collection_schema of a 500-node canvas against Boost.JSON
//       parsing and serialising the same document; prints both rates and
//       their ratio (aim: at least 0.3).
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "services/categories/categories.hpp"
#include "services/categories/collection_schema.hpp"

using namespace pagelark;
namespace bj = boost::json;

namespace {

std::string node_id(char prefix, int i) {
    std::string id(1, prefix);
    id += std::to_string(i);
    return id;
}

// A canvas of `nodes` text nodes (about 400 bytes each) chained by edges.
std::string canvas_text(int nodes) {
    bj::array ns, es;
    for (int i = 0; i < nodes; ++i) {
        std::string text;
        for (int k = 0; k < 20; ++k) text += "画布节点 note text ";
        ns.push_back(bj::object{{"id", node_id('n', i)},
                                {"type", "text"},
                                {"x", i * 10},
                                {"y", i * 5.5},
                                {"width", 240},
                                {"height", 120},
                                {"text", text},
                                {"color", std::to_string(1 + i % 6)}});
        if (i > 0)
            es.push_back(bj::object{{"id", node_id('e', i)},
                                    {"fromNode", node_id('n', i - 1)},
                                    {"fromSide", "right"},
                                    {"toNode", node_id('n', i)},
                                    {"toSide", "left"},
                                    {"label", "连线"}});
    }
    return bj::serialize(bj::object{{"nodes", std::move(ns)}, {"edges", std::move(es)}});
}

// Half the canvases in the form this server stores (keys sorted), half as
// a sync client sends them (insertion order).
void seed(db::Pool& pool, std::int64_t uid, const std::string& canvas, const std::string& canvas_sorted) {
    constexpr int kCategories = 2000, kBatch = 200;
    for (int done = 0; done < kCategories; done += kBatch) {
        std::string sql =
            "INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, description, kind, "
            "config, created_at) VALUES ";
        db::Params p;
        for (int i = done; i < done + kBatch; ++i) {
            sql += i == done ? "" : ", ";
            sql += "(?, ?, '#FF6B6B', NULL, ?, ?, NULL, ?, ?, ?, NOW())";
            bool is_canvas = i % 100 == 0;
            p.emplace_back(uid);
            p.emplace_back("分类 " + std::to_string(i));
            p.emplace_back(i % 17 == 0);
            if (i % 3) p.emplace_back(static_cast<std::int64_t>(i % 50));
            else p.emplace_back(nullptr);
            p.emplace_back(std::string("说明文字"));
            p.emplace_back(std::string(is_canvas ? "canvas" : "folder"));
            if (is_canvas) p.emplace_back((i / 100) % 2 ? canvas : canvas_sorted);
            else p.emplace_back(nullptr);
        }
        sync_wait(pool.query(sql, std::move(p)));
    }
}

template <class F>
double best_rate(F&& run, int rounds, int reps) {
    return reps / bench::best_seconds(rounds, [&] {
               for (int i = 0; i < reps; ++i) run();
           });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: categories_bench setup|bare|schema ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    try {
        if (cmd == "schema") {
            std::string text = canvas_text(500);
            bj::value doc = bj::parse(text);
            std::size_t sink = 0;
            double validate = best_rate([&] { sink += services::validate_collection_schema(doc).is_object(); }, 7, 50);
            double baseline = best_rate([&] { sink += bj::serialize(bj::parse(text)).size(); }, 7, 50);
            std::printf("canvas %zu bytes: validate %.1f/s, boost parse+serialise %.1f/s, ratio %.2f (aim >= 0.3) %zu\n",
                        text.size(), validate, baseline, validate / baseline, sink % 2);
            return 0;
        }
        db::library_init();
        unsigned cores = bench::cores();
        http::IoRuntime rt(cores, std::max(64u, cores * 4));
        if (cmd == "setup" && argc == 6) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            auto bench_db = bench::create_database(rt, admin, database, argv[5], 4);
            auto& pool = bench_db.pool;
            std::string canvas = canvas_text(500);
            const std::string canvas_sorted = json::write_sorted(bj::parse(canvas));
            std::int64_t uid = 0;
            for (const char* name : {"bench_other", "bench_user"}) {
                uid = bench::add_user(pool, name);
                seed(pool, uid, canvas, canvas_sorted);
            }
            bench::analyze(pool, {"categories"});
            bench::print_user(uid, bench::access_token(secret, uid));
            return 0;
        }
        if (cmd == "bare" && argc == 6) {
            std::int64_t uid = std::stoll(argv[3]);
            int conns = std::stoi(argv[4]);
            double seconds = std::stod(argv[5]);
            auto pool = bench::open_pool(rt, argv[2], static_cast<unsigned>(conns));
            const std::string sql = "SELECT " + std::string(services::kCategoryColumns) +
                                    " FROM categories WHERE user_id = ? ORDER BY is_pinned DESC, sort_order IS NULL "
                                    "ASC, sort_order ASC, name ASC";
            auto one = [&]() -> Task<void> {
                auto rows = co_await pool.fetch_all<services::CategoryRow>(sql, uid);
                if (rows.empty()) throw std::runtime_error("no rows");
            };
            bench::print_loop(bench::bare_loop(rt, conns, seconds, one));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "categories_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: categories_bench setup <admin-url> <db> <secret> <schema-dir> | bare <db-url> <uid> <conns> "
                 "<secs> | schema\n");
    return 2;
}

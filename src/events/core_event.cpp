// Core events: their type names and JSON form. Keys are inserted in ascending byte order, so
// the object reads the same whether it is written in insertion or sorted order.
#include "events/core_event.hpp"

#include <boost/json/object.hpp>

namespace tolvane::events {

namespace bj = boost::json;

namespace {

// Merges the lambdas into one callable whose overload set std::visit resolves against the
// variant's active alternative.
template <class... Fn>
struct Overloaded : Fn... {
    using Fn::operator()...;
};
// Deduction guide, so Overloaded{...} can be written without naming the lambda types.
template <class... Fn>
Overloaded(Fn...) -> Overloaded<Fn...>;

}  // namespace

std::string_view type_name(const CoreEvent& event) {
    // Each alternative has exactly one lambda here; adding a variant alternative without one stops
    // this from compiling.
    return std::visit(Overloaded{
                          [](const ItemsIndexed&) { return std::string_view("items_indexed"); },
                          [](const SessionState&) { return std::string_view("session_state"); },
                          [](const JobFinished&) { return std::string_view("job_finished"); },
                          [](const Announcement&) { return std::string_view("announcement"); },
                          [](const DorvikDecision&) { return std::string_view("dorvik_decision"); },
                      },
                      event);
}

bj::value to_json(const CoreEvent& event) {
    bj::object obj;
    // Every branch inserts its keys in ascending byte order, for example SessionState as id,
    // project, state, title.
    std::visit(Overloaded{
                   [&](const ItemsIndexed& e) {
                       obj["count"] = e.count;
                       obj["source"] = e.source;
                   },
                   [&](const SessionState& e) {
                       obj["id"] = e.id;
                       obj["project"] = e.project;
                       obj["state"] = e.state;
                       obj["title"] = e.title;
                   },
                   [&](const JobFinished& e) {
                       obj["job"] = e.job;
                       obj["ok"] = e.ok;
                       // An absent session leaves the key out rather than writing null.
                       if (e.session) obj["session"] = *e.session;
                   },
                   [&](const Announcement& e) { obj["text"] = e.text; },
                   [&](const DorvikDecision& e) {
                       obj["id"] = e.id;
                       obj["preview"] = e.preview;
                       obj["project"] = e.project;
                       obj["tool"] = e.tool;
                   },
               },
               event);
    // Inserted last because "type" sorts after every field key above, "tool" and "title" included,
    // which keeps the whole object in byte order.
    obj["type"] = type_name(event);
    return obj;
}

}  // namespace tolvane::events

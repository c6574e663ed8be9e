/*
 * Executes a parsed template by walking its tree and appending text to one output string. A render
 * first follows the parent links to build the extends chain, then runs the children's top-level
 * assignments, then renders the body of the last parent, where block nodes are matched against the
 * chain to find overriding versions. Fallible methods return false after recording an error
 * through fail, and callers return at once. The current template, chain, block, macro and call
 * depth are shared members, and methods that descend change them on entry and put them back with
 * Restore guards.
 */
#include "templates/renderer.hpp"

// Rendering: the entry point, templates along their extends chain, and the statements.
#include "templates/renderer_internal.hpp"

namespace drovik_tramet_ui::templates::rendering {

bool Renderer::render_root(const Template& tmpl, std::string& out) {
  current_ = &tmpl;
  out.reserve(out.size() + tmpl.source.size() + tmpl.source.size() / 2);
  // This base frame stays for the whole render. Assignments go to frames_.back(), so a top-level
  // set needs it to exist.
  frames_.emplace_back();
  return render_template(tmpl, out);
}

// Keeps only the first error and returns false so that callers can write `return fail(...)`. The
// template and macro names are read from the current state, so call it before any Restore guard
// unwinds.
bool Renderer::fail(SourceLocation where, std::string why) {
  if (!failed_) {
    failed_ = true;
    error_ = RenderError{std::move(why), current_ ? current_->name : std::string(), where,
                         std::string(current_macro_)};
  }
  return false;
}

bool Renderer::step(SourceLocation where) {
  if (++steps_ <= kMaxRenderSteps) return true;
  return fail(where, "the template does too much work (more than " +
                         std::to_string(kMaxRenderSteps) + " steps)");
}

bool Renderer::charge(std::size_t bytes, SourceLocation where) {
  // The limit is compared by subtraction because adding a huge size to bytes_ could wrap. With a
  // limit of 100 and 90 used, 10 passes and 11 fails.
  if (bytes <= kMaxRenderBytes - bytes_) {
    bytes_ += bytes;
    return true;
  }
  bytes_ = kMaxRenderBytes;
  return fail(where, "the output is too large (more than " + std::to_string(kMaxRenderBytes) +
                         " bytes)");
}

// The depth grows only on success, so a caller must lower it exactly once after true and not at
// all after false.
bool Renderer::enter_call(SourceLocation where) {
  if (call_depth_ < kMaxCallDepth) {
    ++call_depth_;
    return true;
  }
  return fail(where, "includes, macro calls and super() nested too deeply (more than " +
                         std::to_string(kMaxCallDepth) + ")");
}

const Template* Renderer::find_template(std::string_view name) const {
  const auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : it->second.get();
}

bool Renderer::render_template(const Template& tmpl, std::string& out) {
  std::vector<const Template*> chain{&tmpl};
  const Template* saved_current = current_;
  const std::vector<const Template*>* saved_chain = chain_;
  BlockChain* saved_block = block_;
  Restore restore([&] {
    current_ = saved_current;
    chain_ = saved_chain;
    block_ = saved_block;
  });
  while (chain.back()->has_parent) {
    const Template& child = *chain.back();
    current_ = &child;
    // Checked before the push, so the chain never exceeds the limit. This also ends a cycle, such
    // as two templates that extend each other.
    if (chain.size() >= kMaxExtendsDepth) {
      return fail(child.parent_where, "extends chain too long (more than " +
                                          std::to_string(kMaxExtendsDepth) + " templates)");
    }
    const Template* parent = find_template(child.parent);
    if (!parent) return fail(child.parent_where, "parent template '" + child.parent + "' not found");
    chain.push_back(parent);
  }
  // A child's own top-level assignments take effect before its parent renders; the rest of
  // a child's top level (text, output) is not rendered, only its blocks are.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    current_ = chain[i];
    for (const Node& node : chain[i]->body) {
      const auto* set = std::get_if<SetNode>(&node.node);
      // Assignments run from the most derived template upwards into the same frame, so a name set
      // by both a child and its parent ends with the parent's value.
      if (set && !(step(node.where) && exec_set(*set))) return false;
    }
  }
  current_ = chain.back();
  chain_ = &chain;
  // An included template must not see the block its includer is in the middle of rendering.
  block_ = nullptr;
  return render_body(chain.back()->body, out);
}

bool Renderer::render_body(const Body& body, std::string& out) {
  for (const Node& node : body) {
    if (!step(node.where)) return false;
    bool ok = std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, TextNode>) {
            if (!charge(n.text.size(), node.where)) return false;
            out.append(n.text);
            return true;
          } else if constexpr (std::is_same_v<T, OutputNode>) {
            Value v;
            return eval(*n.expr, v) && write_value(v, out, n.expr->where);
          } else if constexpr (std::is_same_v<T, std::unique_ptr<IfNode>>) {
            return render_if(*n, out);
          } else if constexpr (std::is_same_v<T, std::unique_ptr<ForNode>>) {
            return render_for(*n, node.where, out);
          } else if constexpr (std::is_same_v<T, SetNode>) {
            return exec_set(n);
          } else if constexpr (std::is_same_v<T, IncludeNode>) {
            return render_include(n, node.where, out);
          } else {
            // Whatever alternative is left lands here and is treated as a block, so a new node
            // type needs its own branch above.
            return render_block(*n, out);
          }
        },
        node.node);
    if (!ok) return false;
  }
  return true;
}

// Conditions after the first true one are not evaluated, so errors in them do not surface. No
// frame is pushed, so a set inside a branch stays visible after it.
bool Renderer::render_if(const IfNode& node, std::string& out) {
  for (const auto& [condition, body] : node.branches) {
    Value v;
    bool yes = false;
    if (!eval(*condition, v) || !truthy(v, condition->where, yes)) return false;
    if (yes) return render_body(body, out);
  }
  return render_body(node.otherwise, out);
}

bool Renderer::render_for(const ForNode& node, SourceLocation where, std::string& out) {
  Value iterable;
  if (!eval(*node.iterable, iterable)) return false;
  if (iterable.kind == Value::Kind::undefined) return fail(node.iterable->where, iterable.missing);
  if (iterable.kind != Value::Kind::data ||
      !(iterable.data->is_array() || iterable.data->is_object())) {
    return fail(node.iterable->where, "cannot loop over " + type_name(iterable));
  }
  const json& items = *iterable.data;
  if (items.empty()) return render_body(node.otherwise, out);

  LoopState state;
  state.length = items.size();
  Value loop_value;
  loop_value.kind = Value::Kind::loop;
  // Points at the local state, so advancing index0 in the loop header is seen through this value.
  // It must not outlive this call.
  loop_value.loop = &state;
  frames_.emplace_back();
  // The frame is kept by index because nested pushes can reallocate frames_ and would leave a
  // reference dangling.
  const std::size_t frame = frames_.size() - 1;
  Restore pop([&] { frames_.resize(frame); });
  for (auto it = items.begin(); it != items.end(); ++it, ++state.index0) {
    if (!step(where)) return false;
    auto& vars = frames_[frame].vars;
    // Drops what the previous pass assigned, so a set in the body cannot carry a value into the
    // next item.
    vars.clear();
    if (items.is_array()) {
      vars.emplace_back(node.variable, data_ref(*it, iterable.owner));
    } else {
      vars.emplace_back(node.variable, owned(json(it.key())));
    }
    vars.emplace_back("loop", loop_value);
    if (!render_body(node.body, out)) return false;
  }
  return true;
}

bool Renderer::exec_set(const SetNode& node) {
  Value v;
  // An undefined value is stored without failing; its message surfaces where the variable is used.
  if (!eval(*node.value, v)) return false;
  assign(node.name, std::move(v));
  return true;
}

// Writes only to the innermost frame. With x = 1 outside a loop and x = 2 set inside it, x is 1
// again after the loop.
void Renderer::assign(std::string_view name, Value v) {
  auto& vars = frames_.back().vars;
  for (auto& [existing, value] : vars) {
    if (existing == name) {
      value = std::move(v);
      return;
    }
  }
  vars.emplace_back(name, std::move(v));
}

bool Renderer::render_include(const IncludeNode& node, SourceLocation where, std::string& out) {
  const Template* target = find_template(node.target);
  if (!target) return fail(where, "included template '" + node.target + "' not found");
  if (!enter_call(where)) return false;
  frames_.emplace_back();
  const std::size_t frame = frames_.size() - 1;
  const std::string_view saved_macro = current_macro_;
  Restore restore([&] {
    frames_.resize(frame);
    current_macro_ = saved_macro;
    --call_depth_;
  });
  // Errors inside the included template should not be attributed to the macro that included it.
  current_macro_ = {};
  return render_template(*target, out);
}

bool Renderer::render_block(const BlockNode& node, std::string& out) {
  BlockChain chain;
  if (chain_) {
    for (const Template* t : *chain_) {
      const auto it = t->blocks.find(node.name);
      // The list runs from the most derived version to the base one, each paired with the template
      // that defines it.
      if (it != t->blocks.end()) chain.impls.emplace_back(t, it->second);
    }
  }
  if (chain.impls.empty()) chain.impls.emplace_back(current_, &node);
  return render_block_impl(chain, out);
}

bool Renderer::render_block_impl(BlockChain& chain, std::string& out) {
  const Template* saved_current = current_;
  BlockChain* saved_block = block_;
  frames_.emplace_back();
  const std::size_t frame = frames_.size() - 1;
  Restore restore([&] {
    frames_.resize(frame);
    current_ = saved_current;
    block_ = saved_block;
  });
  const auto& [tmpl, block] = chain.impls[chain.index];
  // Macros, imports, autoescaping and error names must come from the template that wrote this
  // version of the block, not from the one that placed it.
  current_ = tmpl;
  block_ = &chain;
  return render_body(block->body, out);
}

}  // namespace drovik_tramet_ui::templates::rendering

namespace drovik_tramet_ui::templates {

std::optional<RenderError> render_template(const TemplateMap& templates, const Template& tmpl,
                                           const nlohmann::json& context, std::string& out) {
  rendering::Renderer renderer(templates, context);
  if (renderer.render_root(tmpl, out)) return std::nullopt;
  return renderer.take_error();
}

}  // namespace drovik_tramet_ui::templates

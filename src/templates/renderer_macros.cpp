// Rendering: calls of macros, of super() and of anything else callable.
#include "templates/renderer_internal.hpp"

namespace drovik_tramet_ui::templates::rendering {

// Runs calls inside templates and returns the rendered text as a Value. eval_call picks out
// super() by name and otherwise evaluates the callee, which must be a macro. Both call_super and
// call_macro pass enter_call first, then change shared renderer state, render into a local string
// and rely on a Restore object to undo the changes on success and failure alike. For super() that
// state is the index into the block's implementations; for macros it is the scope and the current
// template.
bool Renderer::call_super(const CallExpr& call, SourceLocation where, Value& out) {
  if (!call.args.empty()) return fail(where, "super() takes no arguments");
  if (!block_ || block_->index + 1 >= block_->impls.size()) {
    return fail(where, "super() called outside a block that has a parent block");
  }
  if (!enter_call(where)) return false;
  BlockChain& chain = *block_;
  ++chain.index;
  Restore restore([&] {
    --chain.index;
    --call_depth_;
  });
  std::string text;
  if (!render_block_impl(chain, text)) return false;
  out = owned(json(std::move(text)), true);
  return true;
}

bool Renderer::call_macro(const Value& callee, const CallExpr& call, SourceLocation where, Value& out) {
  const MacroNode& macro = *callee.macro;
  const std::string macro_name(macro.name);
  // An empty slot means that no argument was passed. An argument that evaluates to undefined still
  // fills its slot, so the parameter's default is not used for it.
  std::vector<std::optional<Value>> bound(macro.params.size());
  std::size_t positional = 0;
  for (const Argument& arg : call.args) {
    Value v;
    if (!eval(*arg.value, v)) return false;
    std::size_t index = 0;
    if (arg.keyword.empty()) {
      index = positional++;
      if (index >= macro.params.size()) {
        return fail(arg.value->where, "too many positional arguments for macro '" +
                                          macro_name + "'");
      }
    } else {
      while (index < macro.params.size() && macro.params[index].name != arg.keyword) ++index;
      if (index == macro.params.size()) {
        return fail(arg.value->where, "macro '" + macro_name + "' has no parameter '" +
                                          std::string(arg.keyword) + "'");
      }
      if (bound[index]) {
        return fail(arg.value->where, "macro '" + macro_name + "' got argument '" +
                                          std::string(arg.keyword) + "' twice");
      }
    }
    bound[index] = std::move(v);
  }
  // Arguments are evaluated above this point, while the caller's frames and template are still in
  // place.
  if (!enter_call(where)) return false;

  const Template* saved_current = current_;
  const std::string_view saved_macro = current_macro_;
  const std::vector<const Template*>* saved_chain = chain_;
  BlockChain* saved_block = block_;
  frames_.emplace_back();
  // Kept as an index because nested calls can grow frames_ and invalidate a reference.
  const std::size_t frame = frames_.size() - 1;
  frames_[frame].barrier = true;
  Restore restore([&] {
    frames_.resize(frame);
    current_ = saved_current;
    current_macro_ = saved_macro;
    chain_ = saved_chain;
    block_ = saved_block;
    --call_depth_;
  });
  current_ = callee.tmpl;
  current_macro_ = macro.name;
  // With no block set, super() in a macro body fails even if the macro was called from a block.
  chain_ = nullptr;
  block_ = nullptr;
  for (std::size_t i = 0; i < macro.params.size(); ++i) {
    const MacroParam& param = macro.params[i];
    if (bound[i]) {
      frames_[frame].vars.emplace_back(param.name, std::move(*bound[i]));
    } else if (param.default_value) {
      // Evaluated in the macro's own frame, after earlier parameters were added to it, so a
      // default can build on them.
      Value v;
      if (!eval(*param.default_value, v)) return false;
      frames_[frame].vars.emplace_back(param.name, std::move(v));
    } else {
      frames_[frame].vars.emplace_back(param.name,
                                       undefined("'" + std::string(param.name) + "' is undefined"));
    }
  }
  std::string text;
  if (!render_body(macro.body, text)) return false;
  // Marked safe when the defining template escapes its output, so the caller does not escape the
  // text again.
  out = owned(json(std::move(text)), callee.tmpl->autoescape);
  return true;
}

bool Renderer::eval_call(const CallExpr& n, SourceLocation where, Value& out) {
  if (const auto* name = std::get_if<NameExpr>(&n.callee->node); name && name->name == "super") {
    return call_super(n, where, out);
  }
  Value callee;
  if (!eval(*n.callee, callee)) return false;
  if (callee.kind == Value::Kind::undefined) return fail(n.callee->where, callee.missing);
  if (callee.kind != Value::Kind::macro) {
    return fail(where, "'" + describe_expr(*n.callee) + "' is not a macro");
  }
  return call_macro(callee, n, where, out);
}

}  // namespace drovik_tramet_ui::templates::rendering

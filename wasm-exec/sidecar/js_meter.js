// Fuel for the JavaScript a Python script hands to evaluation (`run_js`,
// `js.eval`, `js.Function`): each text is parsed (npm acorn, bundled before
// this file as `acorn`) and given charges at its start, at every function's
// entry and at every loop's turn, of 64 units per syntax node of the part
// they pay for, so an empty JavaScript loop spends fuel about as fast as a
// Python one. The charges call a constant of the evaluated text's own scope,
// which holds the realm's charge function. Names that begin with the
// reserved prefix and `with` (which could put another binding in front of
// that constant) are refused, so a script can neither name nor shadow it;
// so are `import()` and `import.meta`.
//
// Runs in the worker's own realm, on strings only: a refusal is an answer,
// never an exception, so nothing of this realm reaches the guest's; only
// the end of the stack throws, a RangeError that the host's guard answers
// with one of the realm's.
const meterJs = (() => {
  const RESERVED = '$quenmoor$';
  const CHARGE = '$quenmoor$charge';  // the realm's global: non-writable, non-configurable
  const LOCAL = '$quenmoor$c';
  const UNIT = 64;
  const SKIP = new Set(['type', 'start', 'end', 'loc', 'range']);
  const LOOPS = new Set(['WhileStatement', 'DoWhileStatement', 'ForStatement', 'ForInStatement', 'ForOfStatement']);
  const FUNCTIONS = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression']);

  class Refusal extends Error {}

  // A script's JavaScript may call eval at the very end of the stack. The
  // parse needs room of its own: acorn tests the message of a stack
  // overflow it catches with a regular expression, and V8, with no room
  // left to compile one, ends the whole process as out of memory. So the
  // parse begins only with room to spare, and acorn's catch is replaced by
  // one that compiles nothing: a call at the end of the stack fails as the
  // language fails it, a text nested too deep to read as acorn says.
  const ROOM_FRAMES = 2000;
  const probe = (n, a, b, c) => (n === 0 ? a + b + c : probe(n - 1, a + 1, b, c) + 1);
  const roomToParse = () => {
    try {
      probe(ROOM_FRAMES, 0, 1, 2);
      return true;
    } catch {
      return false;
    }
  };
  if (acorn.Parser) acorn.Parser.prototype.catchStackOverflow = function (f) {
    try {
      return f();
    } catch (e) {
      if (e instanceof RangeError) throw new Refusal('Not enough stack space to parse input');
      throw e;
    }
  };

  function children(node, visit) {
    for (const key of Object.keys(node)) {
      if (SKIP.has(key)) continue;
      const v = node[key];
      if (Array.isArray(v)) { for (const c of v) if (c && typeof c.type === 'string') visit(c); }
      else if (v && typeof v.type === 'string') visit(v);
    }
  }

  // Where a body's charge goes: after its directives ("use strict" must stay first).
  function afterDirectives(statements, open) {
    let at = open;
    for (const s of statements) {
      if (s.type !== 'ExpressionStatement' || typeof s.directive !== 'string') break;
      at = s.end;
    }
    return at;
  }

  function transform(text) {
    const program = acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'script' });
    const edits = [];  // [position, text], applied from the end
    const charge = (count) => `${LOCAL}(${count * UNIT});`;

    // Counts the nodes of one region (a program, a function, a loop's turn);
    // a nested function or loop counts once here and pays for its own parts.
    function region(nodes, place) {
      let count = 0;
      const visit = (node) => {
        count++;
        if (node.type === 'Identifier' && node.name.startsWith(RESERVED))
          throw new Refusal(`the name ${node.name} is reserved`);
        if (node.type === 'WithStatement') throw new Refusal('with statements are not allowed here');
        // There are no modules here, and Node's answer to an import would be
        // an object of the sidecar's realm.
        if (node.type === 'ImportExpression') throw new Refusal('import() is not allowed here');
        if (node.type === 'MetaProperty' && node.meta && node.meta.name === 'import')
          throw new Refusal('import.meta is not allowed here');
        if (FUNCTIONS.has(node.type)) return fn(node);
        if (LOOPS.has(node.type)) return loop(node);
        children(node, visit);
      };
      for (const n of nodes) if (n) visit(n);
      place(Math.max(count, 1));
    }

    function fn(node) {
      if (node.id) region([node.id], () => {});
      const parts = [...node.params, node.body];
      if (node.body.type === 'BlockStatement') {
        const open = node.body.start + 1;
        const at = afterDirectives(node.body.body, open);
        region(parts, (n) => edits.push([at, (at === open ? '' : ';') + charge(n)]));
      } else {
        // An arrow's expression body: (charge, expression).
        const { start, end } = node.body;
        region(parts, (n) => { edits.push([start, `(${LOCAL}(${n * UNIT}), `]); edits.push([end, ')']); });
      }
    }

    function loop(node) {
      // What runs once belongs to the enclosing region; what runs every turn to the loop's.
      const once = node.type === 'ForStatement' ? [node.init]
        : node.type === 'ForInStatement' || node.type === 'ForOfStatement' ? [node.right] : [];
      region(once.filter(Boolean), () => {});
      const turn = node.type === 'ForStatement' ? [node.test, node.update, node.body]
        : node.type === 'ForInStatement' || node.type === 'ForOfStatement' ? [node.left, node.body]
          : [node.test, node.body];
      const body = node.body;
      region(turn, (n) => {
        if (body.type === 'BlockStatement') {
          edits.push([body.start + 1, charge(n)]);
        } else {
          edits.push([body.start, `{${charge(n)}`]);
          edits.push([body.end, '}']);
        }
      });
    }

    // The program's own charge is part of its first declaration, so it
    // changes nothing of the evaluation's completion value.
    const head = afterDirectives(program.body, 0);
    region(program.body, (n) => {
      edits.push([head, `${head > 0 ? ';' : ''}const ${LOCAL} = ${CHARGE}, ${RESERVED}d = ${LOCAL}(${n * UNIT});\n`]);
    });
    edits.sort((a, b) => b[0] - a[0]);
    let out = text;
    for (const [at, insert] of edits) out = out.slice(0, at) + insert + out.slice(at);
    return out;
  }

  // '1' and the metered text, or '0' and why it is refused; a RangeError
  // when there is no room on the stack to read it.
  function answer(make) {
    if (!roomToParse()) throw new RangeError('Maximum call stack size exceeded');
    try {
      return '1' + make();
    } catch (e) {
      return '0' + (e instanceof Refusal || e instanceof SyntaxError ? e.message : 'the JavaScript could not be read');
    }
  }

  const KINDS = { plain: 'function', async: 'async function', generator: 'function*', asyncGenerator: 'async function*' };

  return {
    script: (text) => answer(() => transform(text)),
    // The text `new Function(...params, body)` stands for, metered; its
    // parameters must not close the function early.
    func: (kind, params, body) => answer(() => {
      const open = `(${KINDS[kind] || 'function'} anonymous(${params}\n) {\n`;
      const text = `${open}${body}\n})`;
      const program = acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'script' });
      const only = program.body.length === 1 && program.body[0].expression;
      if (!only || only.type !== 'FunctionExpression' || only.body.start !== open.length - 2 || only.end !== text.length - 1)
        throw new Refusal('the function\'s parameters or body are not well formed');
      return transform(text);
    }),
  };
})();

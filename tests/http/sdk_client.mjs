// One MCP session over Streamable HTTP with the official TypeScript SDK's client, for
// http_clients_test.py. Usage:
//   node sdk_client.mjs URL [--bearer KEY] STEP...
// Steps: "list" (tools/list), "ping", "call:NAME:JSON_ARGS" (tools/call), "checkout:SKU_ID"
// (create, update, payment intent, complete, complete again). Prints one JSON object with
// the session id's form, the server's instructions and each step's outcome; the session is
// ended with DELETE at the end. Exit code 1 when the client fails.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const args = process.argv.slice(2);
const url = args.shift();
let bearer = null;
if (args[0] === "--bearer") {
  args.shift();
  bearer = args.shift();
}
const options = bearer ? { requestInit: { headers: { Authorization: `Bearer ${bearer}` } } } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), options);
const client = new Client({ name: "tradeloom-http-test", version: "1" });
const out = { steps: [] };

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { name, isError: result.isError, structured: result.structuredContent, text: result.content?.[0]?.text };
}

try {
  await client.connect(transport);
  out.sessionIdHex32 = /^[0-9a-f]{32}$/.test(transport.sessionId ?? "");
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  for (const step of args) {
    if (step === "list") {
      out.steps.push({ tools: (await client.listTools()).tools.map((t) => t.name) });
    } else if (step === "ping") {
      out.steps.push({ ping: await client.ping() });
    } else if (step.startsWith("call:")) {
      const [, name, json] = step.match(/^call:([^:]+):(.*)$/s);
      out.steps.push(await call(name, JSON.parse(json)));
    } else if (step.startsWith("checkout:")) {
      const sku = step.slice("checkout:".length);
      const created = await call("create_checkout_session", {
        currency: "USD",
        line_items: [{ item: { id: sku }, quantity: 1 }],
      });
      const session_id = created.structured?.tradeloom_response?.session_id;
      const updated = await call("update_checkout_session", {
        session_id,
        buyer: { email: "buyer@example.com" },
        fulfillment: { type: "shipping" },
      });
      const intent = await call("create_payment_intent", { session_id });
      const payment_data = { handler_id: "card", payment_intent_id: intent.structured?.tradeloom_response?.payment_intent_id };
      const completed = await call("complete_checkout_session", { session_id, payment_data });
      const again = await call("complete_checkout_session", { session_id, payment_data });
      out.steps.push({ checkout: [created, updated, intent, completed, again] });
    } else {
      throw new Error(`unknown step ${step}`);
    }
  }
  await transport.terminateSession();
  out.terminated = transport.sessionId === undefined;
  await client.close();
  console.log(JSON.stringify(out));
} catch (e) {
  console.log(JSON.stringify({ ...out, error: String(e?.message ?? e) }));
  process.exit(1);
}

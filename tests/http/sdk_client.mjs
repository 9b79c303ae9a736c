// One MCP session over Streamable HTTP with the official TypeScript SDK's client, for
// http_clients_test.py. Usage:
//   node sdk_client.mjs URL [--bearer KEY | --oauth STATE_FILE KEY|sandbox] STEP...
// With --oauth the client signs in through the server's OAuth endpoints with the SDK's own
// OAuth support (discovery from the 401, registration, PKCE, the code exchange, refresh), its
// client registration and tokens kept in STATE_FILE between runs; where a person would fill in
// the sign-in page in a browser, this script reads the page and posts its form with KEY (or
// chooses the sandbox), then hands the code of the redirect to the SDK.
// Steps: "list" (tools/list), "ping", "call:NAME:JSON_ARGS" (tools/call), "checkout:SKU_ID"
// (create, update, payment intent, complete, complete again). Prints one JSON object with
// the session id's form, the server's instructions and each step's outcome; the session is
// ended with DELETE at the end. Exit code 1 when the client fails.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
import fs from "node:fs";

const args = process.argv.slice(2);
const url = args.shift();
let bearer = null;
let oauth = null;
if (args[0] === "--bearer") {
  args.shift();
  bearer = args.shift();
} else if (args[0] === "--oauth") {
  args.shift();
  oauth = { file: args.shift(), key: args.shift() };
}
const out = { steps: [] };

// The OAuth client's provider: what it registered and the tokens it holds live in a file.
function provider({ file, key }) {
  const saved = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
  const save = () => fs.writeFileSync(file, JSON.stringify(saved));
  out.oauth = { signedIn: false, refreshed: false };
  return {
    get redirectUrl() {
      return "http://127.0.0.1:9/callback"; // never opened: the redirect is read from the form's answer
    },
    get clientMetadata() {
      return {
        client_name: "Tradeloom <test> & client",
        redirect_uris: [this.redirectUrl],
        grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"],
        token_endpoint_auth_method: "none",
      };
    },
    clientInformation: () => saved.client,
    saveClientInformation(info) {
      saved.client = info;
      save();
    },
    tokens: () => saved.tokens,
    saveTokens(tokens) {
      if (saved.tokens && !out.oauth.signedIn) out.oauth.refreshed = true;
      saved.tokens = tokens;
      save();
    },
    saveCodeVerifier(v) {
      saved.verifier = v;
      save();
    },
    codeVerifier: () => saved.verifier,
    // The person in the browser: the sign-in page, its form filled in and posted.
    async redirectToAuthorization(authorizationUrl) {
      const page = await fetch(authorizationUrl);
      const html = await page.text();
      out.oauth.page = { status: page.status, escapedName: html.includes("Tradeloom &lt;test&gt; &amp; client") };
      const value = html.match(/name="request" value="([^"]+)"/)?.[1];
      const form = new URLSearchParams({ request: value ?? "", api_key: key === "sandbox" ? "" : key,
                                         choice: key === "sandbox" ? "sandbox" : "key" });
      const posted = await fetch(new URL("/authorize", authorizationUrl), {
        method: "POST",
        body: form,
        redirect: "manual",
        headers: { Origin: new URL(authorizationUrl).origin },
      });
      const location = new URL(posted.headers.get("location") ?? "http://invalid/");
      out.oauth.redirect = { status: posted.status, iss: location.searchParams.get("iss"),
                             stateKept: location.searchParams.get("state") === authorizationUrl.searchParams.get("state") };
      out.oauth.code = location.searchParams.get("code");
      out.oauth.signedIn = true;
    },
  };
}

const authProvider = oauth ? provider(oauth) : undefined;
const options = bearer ? { requestInit: { headers: { Authorization: `Bearer ${bearer}` } } } : { authProvider };
let transport = new StreamableHTTPClientTransport(new URL(url), options);
let client = new Client({ name: "tradeloom-http-test", version: "1" });

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { name, isError: result.isError, structured: result.structuredContent, text: result.content?.[0]?.text };
}

try {
  try {
    await client.connect(transport);
  } catch (e) {
    if (!(e instanceof UnauthorizedError) || !out.oauth?.code) throw e;
    // Back from the sign-in: the code for tokens, then the session anew.
    await transport.finishAuth(out.oauth.code);
    delete out.oauth.code;
    transport = new StreamableHTTPClientTransport(new URL(url), options);
    client = new Client({ name: "tradeloom-http-test", version: "1" });
    await client.connect(transport);
  }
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

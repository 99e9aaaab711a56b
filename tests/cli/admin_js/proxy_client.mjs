// An official provider client run as the proxy's child: it knows only the proxy's address and
// token from its environment. Prints one JSON line: the answer, and its environment.
// Usage: node proxy_client.mjs openai|anthropic plain|stream
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

const [sdk, mode] = process.argv.slice(2);
const out = { sdk, mode, env: process.env };
try {
  if (sdk === "openai") {
    const client = new OpenAI({ maxRetries: 0 });
    if (mode === "stream") {
      const stream = await client.chat.completions.create({
        model: "m", messages: [{ role: "user", content: "hi" }], stream: true,
        stream_options: { include_usage: true } });
      let text = "";
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
      out.text = text;
    } else {
      const r = await client.chat.completions.create({
        model: "m", messages: [{ role: "user", content: "hi" }] });
      out.text = r.choices[0].message.content;
    }
  } else {
    const client = new Anthropic({ maxRetries: 0 });
    if (mode === "stream") {
      const stream = await client.messages.create({
        model: "m", max_tokens: 16, messages: [{ role: "user", content: "hi" }], stream: true });
      let text = "";
      for await (const ev of stream)
        if (ev.type === "content_block_delta") text += ev.delta.text ?? "";
      out.text = text;
    } else {
      const r = await client.messages.create({
        model: "m", max_tokens: 16, messages: [{ role: "user", content: "hi" }] });
      out.text = r.content[0].text;
    }
  }
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.status = e.status ?? null;
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));

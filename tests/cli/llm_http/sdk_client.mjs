// An official provider client reading a stand-in's stream: prints one JSON line with the
// streamed text (or the error).
// Usage: node sdk_client.mjs openai|anthropic <base URL> <key>
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

const [sdk, baseURL, apiKey] = process.argv.slice(2);
const out = { sdk };
try {
  let text = "";
  if (sdk === "openai") {
    const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
    const stream = await client.chat.completions.create({
      model: "deepseek-chat", messages: [{ role: "user", content: "hi" }], stream: true,
      stream_options: { include_usage: true } });
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? "";
      if (chunk.usage) out.usage = chunk.usage;
    }
  } else {
    const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
    const stream = await client.messages.create({
      model: "claude-3-5-sonnet-20241022", max_tokens: 4096,
      messages: [{ role: "user", content: "hi" }], stream: true });
    for await (const ev of stream) {
      if (ev.type === "content_block_delta") text += ev.delta.text ?? "";
      if (ev.type === "message_delta") out.usage = ev.usage;
    }
  }
  out.text = text;
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));

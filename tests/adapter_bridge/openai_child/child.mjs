// Reads the prompt from standard input, asks the model behind OPENAI_BASE_URL (the bridge
// proxy) and prints the answer; also prints whether any provider key reached it.
import OpenAI from "openai";

let prompt = "";
for await (const chunk of process.stdin) prompt += chunk;
const leaked = ["OPENAI_API_KEY", "ZELK_TEST_PROVIDER_SECRET"].filter((n) => n in process.env);
const client = new OpenAI({ baseURL: process.env.OPENAI_BASE_URL, apiKey: "child-has-no-key" });
const reply = await client.chat.completions.create({
  model: "fake-model",
  messages: [{ role: "user", content: prompt.trim() }],
});
if (process.argv[2]) (await import("node:fs")).writeFileSync(process.argv[2], process.env.OPENAI_BASE_URL ?? "");
process.stdout.write(reply.choices[0].message.content + (leaked.length ? " LEAKED:" + leaked.join(",") : ""));

let effectQueue = Promise.resolve();

function withEffectLock(run) {
  const result = effectQueue.then(() => run());
  effectQueue = result.then(
    () => undefined,
    () => undefined,
  );
  return result;
}

function applySecretEnv(secretEnv) {
  const previous = [];
  if (secretEnv !== null && typeof secretEnv === "object") {
    for (const [key, value] of Object.entries(secretEnv)) {
      if (typeof value !== "string") continue;
      const present = Object.prototype.hasOwnProperty.call(process.env, key);
      previous.push({ key, present, value: process.env[key] });
      process.env[key] = value;
    }
  }
  return previous;
}

function restoreSecretEnv(previous) {
  for (const { key, present, value } of previous) {
    if (present) {
      process.env[key] = value;
    } else {
      delete process.env[key];
    }
  }
}

const handlers = {

};

function reply(status, body) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export default {
  async fetch(request) {
    const body = await request.json();
    const handler = Object.prototype.hasOwnProperty.call(handlers, body.key) ? handlers[body.key] : undefined;
    if (handler === undefined) {
      return reply(400, { error: `Unknown effect ${String(body.key)}` });
    }
    return withEffectLock(async () => {
      const previous = applySecretEnv(body.secretEnv);
      try {
        return reply(200, { result: await handler(body.input) });
      } catch (error) {
        return reply(500, { error: errorText(error) });
      } finally {
        restoreSecretEnv(previous);
      }
    });
  },
};

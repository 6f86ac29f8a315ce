from norvane import effect, program, wait_for_event

@program
async def program():
    greeting = await effect("greet", lambda: "hello")
    who = await wait_for_event("greeted")
    return {"greeting": greeting, "from": who}

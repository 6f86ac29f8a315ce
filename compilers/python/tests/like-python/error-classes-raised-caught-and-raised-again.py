# Error classes: raised with a message, caught by class, `str(e)`, raised again.

from norvane import effect, gather, invoke, program, race, sleep, sleep_until, wait_for_event
class PaymentError(Exception):
    """A payment that cannot go through."""
class CardDeclined(PaymentError):
    pass
def decline(card: str):
    raise CardDeclined(f'card {card} declined')
def charge(card):
    if card == 'expired':
        decline(card)
    if card == 'big':
        raise PaymentError('over the limit')
    return 5

@program
async def main():
    out = []
    for card in ['ok', 'expired', 'big']:
        try:
            out.append(charge(card))
        except PaymentError as e:
            out.append(str(e))
        await sleep(0)
    try:
        decline('expired')
    except (CardDeclined, ValueError) as e:
        out.append('declined: ' + str(e))
    try:
        out.append(12 // 0)
    except ArithmeticError:
        out.append('zero')
    await sleep(0)
    try:
        try:
            decline('gift')
        except CardDeclined:
            out.append('inner')
            raise
    except PaymentError as e:
        out.append(str(e))
    return out

-- A handler that does not compile, for the demo's start-up failure.
function HandleRequest(user, request, response
